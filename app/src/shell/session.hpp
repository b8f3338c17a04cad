#pragma once
// `vizizaru shell`: one connection, many commands read from standard input.

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "cli.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"

namespace vizizaru {

// Connects as `telemetry` does, runs the lines of standard input on that connection until the
// end of input or `quit`, disconnects, and answers the exit status. Writes its own errors.
asio::awaitable<int> shell_command(const Cli& cli, const command::Shell& cmd,
                                   const zarvo::Cancel& cancel, Runtime& rt);

}  // namespace vizizaru
