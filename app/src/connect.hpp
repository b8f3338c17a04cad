#pragma once
// Connecting for a command: the steps shared by every subcommand that works on the gimbal.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "cli.hpp"
#include "output.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace vizizaru {

// The work a command does on the open connection, its end report included.
using ConnectionWork = std::function<asio::awaitable<zarvo::Result<void>>(zarvo::Zarvo&)>;

// What a scan needs, checked before any Bluetooth activity: the central of the backend the
// global options select and how long to scan.
struct ScanSetup {
    ble::ManagerPtr manager;
    zarvo::Duration duration;
};

// The time limit first (named `option` in its error), then the central.
zarvo::Result<ScanSetup> scan_setup(const Cli& cli, Runtime& rt, std::string_view option,
                                    double seconds);
// For connecting: the time limit is --scan-timeout.
zarvo::Result<ScanSetup> scan_setup(const Cli& cli, Runtime& rt);

// Scans for the device the global options select, connects and announces the connection:
// "connected to …" as an error line, or with `json_event` (the shell's JSON protocol) the object
// {"event":"connected",…} as a line of output.
asio::awaitable<zarvo::Result<zarvo::Zarvo>> connect_announced(
    const Cli& cli, const ScanSetup& setup, const zarvo::Cancel& cancel, Runtime& rt,
    output::ReplySink& replies, bool json_event);

// Checks the scan time limit, connects, announces the connection on standard error, runs `work`
// on it and always disconnects before returning the work's outcome.
asio::awaitable<zarvo::Result<void>> connect_and_run(const Cli& cli, const zarvo::Cancel& cancel,
                                                     Runtime& rt, ConnectionWork work);

}  // namespace vizizaru
