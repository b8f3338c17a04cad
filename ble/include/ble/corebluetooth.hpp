#pragma once
// The macOS backend: the Bluetooth LE central interface over CoreBluetooth.
//
// One central manager on a dispatch queue of its own; the framework's delegate callbacks are
// turned into the interface's awaitable results and streams there. Nothing is thrown across the
// interface: every failure the framework reports becomes a ble::Failure.

#include <functional>
#include <string_view>

#include "ble/central.hpp"

namespace ble::corebluetooth {

struct Options {
    // Whole lines for the verbose trace, about what the calls' results do not show (a write
    // that had to wait for room in the link's queue); called from the backend's queue. None:
    // no trace.
    std::function<void(std::string_view)> trace;
};

// The central manager is created by the first adapters() call, which is when macOS asks the
// user for the Bluetooth permission; that call completes once the framework has told its first
// definite state (after the user's answer).
ManagerPtr make_manager(Options options = {});

}  // namespace ble::corebluetooth
