#pragma once
// `vizizaru serve`: the gimbal on the network until a signal ends it.

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "cli.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"

namespace vizizaru {

// Serves until `cancel` fires; the status to exit with (the run's ending decides it then).
asio::awaitable<int> serve_command(const Cli& cli, const command::Serve& cmd,
                                   const zarvo::Cancel& cancel, Runtime& rt);

}  // namespace vizizaru
