#pragma once
// Connecting for a command: the steps shared by every subcommand that works on the gimbal.

#include <functional>

#include <asio/awaitable.hpp>

#include "cli.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace vizizaru {

// The work a command does on the open connection.
using ConnectionWork = std::function<asio::awaitable<zarvo::Result<void>>(zarvo::Zarvo&)>;

// Checks the scan time limit, connects, announces the connection, runs `work` on it and
// always disconnects before returning the work's outcome.
asio::awaitable<zarvo::Result<void>> connect_and_run(const Cli& cli, const zarvo::Cancel& cancel,
                                                     Runtime& rt, ConnectionWork work);

}  // namespace vizizaru
