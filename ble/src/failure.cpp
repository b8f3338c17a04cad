/*
 * Renders a failure as text: message() gives each kind a fixed phrase, appending the detail or,
 * for a timeout, the elapsed time, which debug_duration writes in the largest unit it reaches.
 */
#include "ble/failure.hpp"

#include <charconv>

namespace ble {
namespace {

// to_chars in fixed notation with no precision writes the fewest digits that read back as the same
// double, so 1.5 prints as "1.5".
std::string shortest(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<double>(d.count());
    // E.g. 1'500'000 ns is below 1e9 but reaches 1e6, giving "1.5ms"; counts under 1000 print as
    // integer nanoseconds.
    if (d.count() >= 1'000'000'000) return shortest(ns / 1e9) + "s";
    if (d.count() >= 1'000'000) return shortest(ns / 1e6) + "ms";
    if (d.count() >= 1'000) return shortest(ns / 1e3) + "\u00b5s";
    return std::to_string(d.count()) + "ns";
}

std::string Failure::message() const {
    switch (kind) {
        case Kind::PermissionDenied: return "Permission denied";
        case Kind::NotConnected: return "Not connected";
        case Kind::DeviceNotFound: return "Device not found";
        case Kind::UnexpectedCallback: return "Unexpected callback";
        case Kind::UnexpectedCharacteristic: return "Unexpected characteristic";
        case Kind::NoSuchCharacteristic: return "No such characteristic";
        case Kind::NoAdapter: return "No Bluetooth adapter available";
        case Kind::NotSupported: return "The operation is not supported: " + detail;
        case Kind::TimedOut: return "Timed out after " + debug_duration(after);
        case Kind::Uuid: return "Error parsing UUID: " + detail;
        case Kind::InvalidAddress: return "Invalid Bluetooth address: " + detail;
        case Kind::Runtime: return "Runtime Error: " + detail;
        case Kind::Other: return detail;
    }
    return detail;
}

}  // namespace ble
