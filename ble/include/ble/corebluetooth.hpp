#pragma once
// The macOS backend: the Bluetooth LE central interface over CoreBluetooth.
//
// One central manager on a dispatch queue of its own; the framework's delegate callbacks are
// turned into the interface's awaitable results and streams there. Nothing is thrown across the
// interface: every failure the framework reports becomes a ble::Failure.

#include "ble/central.hpp"

namespace ble::corebluetooth {

// The central manager is created by the first adapters() call, which is when macOS asks the
// user for the Bluetooth permission; that call completes once the framework has told its first
// state (after the user's answer).
ManagerPtr make_manager();

}  // namespace ble::corebluetooth
