#pragma once
// Dispatch: from the parsed command line to the subcommand's flow.

#include <asio/awaitable.hpp>

#include "cli.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"

namespace vizizaru {

// Runs the chosen subcommand. Prints the subcommand's own output as it goes, never the final
// error report (the caller writes that).
asio::awaitable<zarvo::Result<void>> run(const Cli& cli, const zarvo::Cancel& cancel, Runtime& rt);

// The subcommand flows, one file each.
asio::awaitable<zarvo::Result<void>> scan_command(const Cli& cli, const command::Scan& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt);
asio::awaitable<zarvo::Result<void>> telemetry_command(const Cli& cli,
                                                       const command::Telemetry& cmd,
                                                       const zarvo::Cancel& cancel, Runtime& rt);
asio::awaitable<zarvo::Result<void>> speed_command(const Cli& cli, const command::Speed& cmd,
                                                   const zarvo::Cancel& cancel, Runtime& rt);
asio::awaitable<zarvo::Result<void>> move_command(const Cli& cli, const command::Move& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt);
asio::awaitable<zarvo::Result<void>> play_command(const Cli& cli, const command::Play& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt);
asio::awaitable<zarvo::Result<void>> record_command(const Cli& cli, const command::Record& cmd,
                                                    const zarvo::Cancel& cancel, Runtime& rt);

}  // namespace vizizaru
