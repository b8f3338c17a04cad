#pragma once
// Connecting for a command: the steps shared by every subcommand that works on the gimbal.

#include <functional>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"
#include "cli.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace vizizaru {

// The work a command does on the open connection, its end report included.
using ConnectionWork = std::function<asio::awaitable<zarvo::Result<void>>(zarvo::Zarvo&)>;

// Scans for the device the global options select, connects through `manager` and announces
// the connection: "connected to …" on standard error, or with `json_event` (the shell's JSON
// protocol) the object {"event":"connected",…} on standard output.
asio::awaitable<zarvo::Result<zarvo::Zarvo>> connect_announced(const Cli& cli,
                                                               ble::ManagerPtr manager,
                                                               zarvo::Duration scan_timeout,
                                                               const zarvo::Cancel& cancel,
                                                               Runtime& rt, bool json_event);

// Checks the scan time limit, connects, announces the connection, runs `work` on it and
// always disconnects before returning the work's outcome.
asio::awaitable<zarvo::Result<void>> connect_and_run(const Cli& cli, const zarvo::Cancel& cancel,
                                                     Runtime& rt, ConnectionWork work);

}  // namespace vizizaru
