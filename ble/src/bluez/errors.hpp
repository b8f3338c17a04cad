#pragma once
// D-Bus errors as failure kinds of the Bluetooth LE interface.

#include <chrono>
#include <string_view>

#include "ble/failure.hpp"

namespace ble::bluez {

// `name` and `message` of a D-Bus error reply (or of an error sd-bus made up locally, such as
// a call that timed out); `waited` is the call's time limit, reported with a time-out.
Failure failure_of(std::string_view name, std::string_view message,
                   std::chrono::nanoseconds waited);

}  // namespace ble::bluez
