#include "errors.hpp"

#include <string>

namespace ble::bluez {
namespace {

bool any_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

Failure failure_of(std::string_view name, std::string_view message,
                   std::chrono::nanoseconds waited) {
    // BlueZ refuses with NotPermitted or NotAuthorized; the bus itself with AccessDenied when
    // its policy (the bluetooth group, or polkit) does not let this user talk to BlueZ.
    if (any_of(name,
               {"org.bluez.Error.NotPermitted", "org.bluez.Error.NotAuthorized",
                "org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.AuthFailed",
                "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                "System.Error.EACCES", "System.Error.EPERM"}))
        return Failure::of(Failure::Kind::PermissionDenied);
    if (any_of(name, {"org.bluez.Error.NotConnected", "System.Error.ENOTCONN"}))
        return Failure::of(Failure::Kind::NotConnected);
    // NoReply is what the bus sends (and sd-bus reports locally) when a call's time limit ran
    // out; Timeout and TimedOut are the other spellings in use.
    if (any_of(name, {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                      "org.freedesktop.DBus.Error.TimedOut", "System.Error.ETIMEDOUT"}))
        return Failure::timed_out(waited);
    std::string detail(message.empty() ? name : message);
    if (detail.empty()) detail = "D-Bus call failed";
    return Failure::of(Failure::Kind::Other, std::move(detail));
}

}  // namespace ble::bluez
