#pragma once
// The Linux backend: BlueZ, the Linux Bluetooth service, over the D-Bus system bus.
//
// All D-Bus traffic runs on one thread of the backend; the awaitables of the interface are
// completed from there. Where BlueZ offers them, notifications and writes bypass D-Bus
// through a socket per characteristic, watched by that same thread. Nothing that sdbus-c++ throws
// leaves the backend: every D-Bus error becomes a ble::Failure.

#include <chrono>
#include <functional>
#include <string>

#include "ble/central.hpp"

namespace ble::bluez {

struct Options {
    // Bounds the whole start: reaching the system bus and BlueZ's first answer.
    std::chrono::milliseconds probe_timeout{5000};
    // Bounds each D-Bus call except connecting (BlueZ's own connection attempt runs longer;
    // callers bound that wait themselves).
    std::chrono::milliseconds call_timeout{10000};
    std::chrono::milliseconds connect_timeout{30000};
    // Notifications and writes through the sockets BlueZ hands out (AcquireNotify,
    // AcquireWrite) where it offers them, with StartNotify and WriteValue where it does not
    // or refuses; false keeps to the latter (to measure one way against the other).
    bool acquire = true;
    // Told, one line at a time, which way each characteristic is reached and when one of its
    // sockets ends (the verbose trace). Called from the backend's thread.
    std::function<void(const std::string&)> trace;
};

// Why the backend could not start.
struct Unavailable {
    enum class Missing {
        SystemBus,   // no D-Bus system bus to connect to
        Bluez,       // the bus is there, BlueZ (org.bluez) is not on it or does not answer
        Permission,  // the bus's policy does not let this user talk to BlueZ
    };
    Missing missing = Missing::Bluez;
    std::string detail;  // the D-Bus error text, for the user's troubleshooting

    // What is missing, e.g. "no D-Bus system bus (…)".
    std::string message() const;
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) and reads
// BlueZ's objects. Never waits longer than `options.probe_timeout`.
expected<ManagerPtr, Unavailable> open(const Options& options = {});

}  // namespace ble::bluez
