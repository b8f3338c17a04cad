#pragma once
// The flows of the commands, each in its own file; commands/dispatch.hpp chooses among them.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "cli.hpp"
#include "connect.hpp"
#include "output.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"

namespace vizizaru {

asio::awaitable<zarvo::Result<void>> scan_command(const Cli& cli, const command::Scan& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt);

// A command that works on the gimbal in two halves, so that a one-shot run and the shell's
// session share them: its checks, made before any Bluetooth activity, then the work on a
// connected link with its end report. Nothing when the command was complete without a link
// (play --check). The work holds copies of what it needs, `cancel` included, and writes to
// `replies`, which must outlive it.
using Prepared = std::optional<ConnectionWork>;
zarvo::Result<Prepared> prepare_telemetry(const Cli& cli, const command::Telemetry& cmd,
                                          const zarvo::Cancel& cancel, output::ReplySink& replies);
zarvo::Result<Prepared> prepare_speed(const Cli& cli, const command::Speed& cmd,
                                      const zarvo::Cancel& cancel, output::ReplySink& replies);
zarvo::Result<Prepared> prepare_move(const Cli& cli, const command::Move& cmd,
                                     const zarvo::Cancel& cancel, output::ReplySink& replies);
zarvo::Result<Prepared> prepare_play(const Cli& cli, const command::Play& cmd,
                                     const zarvo::Cancel& cancel, output::ReplySink& replies);
// Saved positions: list and delete answer at once, set reads the gimbal, goto moves it.
zarvo::Result<Prepared> prepare_preset(const Cli& cli, const command::Preset& cmd,
                                       const zarvo::Cancel& cancel, output::ReplySink& replies);

// The terminal teach mode: its own flow around the connection.
asio::awaitable<zarvo::Result<void>> record_command(const Cli& cli, const command::Record& cmd,
                                                    const zarvo::Cancel& cancel, Runtime& rt);

}  // namespace vizizaru
