#pragma once
// The Bluetooth LE central the commands work with: the built-in simulated gimbal with
// --simulate, otherwise this platform's own Bluetooth.

#include <boost/asio/any_io_executor.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "cli.hpp"
#include "zarvo/error.hpp"

namespace vizizaru {

// With `cli.simulate`, the simulated world described by the ZARVO_SIM environment variable (read
// only then; a malformed setting is an `Invalid` error naming it). `background` is where a
// platform backend may run its own work.
zarvo::Result<ble::ManagerPtr> make_manager(const Cli& cli, asio::any_io_executor background);

}  // namespace vizizaru
