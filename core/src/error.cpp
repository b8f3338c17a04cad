/*
 * Turns errors into the text shown to the user, and maps Bluetooth-layer failures onto this
 * library's error kinds.
 */
#include "zarvo/error.hpp"

#include "ble/failure.hpp"

namespace zarvo {

std::string Error::display() const {
    switch (kind_) {
        case Kind::Ble:
            return "Bluetooth: " + payload_;
        case Kind::Gatt:
            return "GATT: " + payload_;
        case Kind::Disconnected:
            return "the gimbal disconnected";
        case Kind::Timeout:
            return "timed out waiting for " + payload_;
        case Kind::Cancelled:
            return "cancelled";
        case Kind::NotFound:
        case Kind::Invalid:
        case Kind::Program:
            return payload_;
    }
    // Reached only for a kind outside the listed enumerators.
    return payload_;
}

// NotConnected becomes Disconnected, the kind the heartbeat task tests for to stop. Permission
// problems get guidance text, and every other failure keeps the backend's own message.
Error from_ble(const ble::Failure& failure) {
    switch (failure.kind) {
        case ble::Failure::Kind::PermissionDenied:
            return Error::ble(
                "permission denied: allow Bluetooth for this app (or the terminal running "
                "vizizaru) in System Settings > Privacy & Security > Bluetooth");
        case ble::Failure::Kind::NotConnected:
            return Error::disconnected();
        default:
            return Error::ble(failure.message());
    }
}

}  // namespace zarvo
