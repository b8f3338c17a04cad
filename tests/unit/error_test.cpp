/*
 * Checks the user-facing text of zarvo::Error: the display string of each factory, and how
 * from_ble turns each ble::Failure kind into an Error. Bluetooth failures become text prefixed
 * "Bluetooth: ", except NotConnected, which becomes the same disconnected error as
 * Error::disconnected().
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ble/failure.hpp"
#include "zarvo/error.hpp"

namespace {

using zarvo::Error;
using Kind = ble::Failure::Kind;

// Each factory adds its own wording: ble prefixes "Bluetooth: ", gatt prefixes "GATT: ", and
// timeout wraps its argument in "timed out waiting for". not_found, invalid and program show their
// text unchanged.
TEST(Error, DisplayTexts) {
    struct Case {
        Error error;
        const char* text;
    };
    const Case cases[] = {
        {Error::ble("no Bluetooth adapter"), "Bluetooth: no Bluetooth adapter"},
        {Error::ble("Bluetooth is off"), "Bluetooth: Bluetooth is off"},
        {Error::not_found("no device x found in 2 s"), "no device x found in 2 s"},
        {Error::gatt("Zarvo-SC has no FFF0 service with FFF4 and FFF5"),
         "GATT: Zarvo-SC has no FFF0 service with FFF4 and FFF5"},
        {Error::disconnected(), "the gimbal disconnected"},
        {Error::timeout("the connection"), "timed out waiting for the connection"},
        {Error::timeout("GATT service discovery"), "timed out waiting for GATT service discovery"},
        {Error::cancelled(), "cancelled"},
        {Error::invalid("--seconds must be a positive number of seconds"),
         "--seconds must be a positive number of seconds"},
        {Error::program(zarvo::ProgramError{"p.json: the program has no keyframes"}),
         "p.json: the program has no keyframes"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Goes through every Failure kind in the table, with and without detail text. The detail follows a
// colon after the kind's own wording, and Other shows only the detail.
TEST(Error, FromBleFailure) {
    using namespace std::chrono_literals;
    struct Case {
        ble::Failure failure;
        const char* text;
    };
    // timed_out picks its unit from the duration: 1500ms is shown as 1.5s, while 250ms stays in
    // milliseconds.
    const Case cases[] = {
        {ble::Failure::of(Kind::PermissionDenied),
         "Bluetooth: permission denied: allow Bluetooth for this app (or the terminal running "
         "vizizaru) in System Settings > Privacy & Security > Bluetooth"},
        {ble::Failure::of(Kind::NotConnected), "the gimbal disconnected"},
        {ble::Failure::of(Kind::DeviceNotFound), "Bluetooth: Device not found"},
        {ble::Failure::of(Kind::UnexpectedCallback), "Bluetooth: Unexpected callback"},
        {ble::Failure::of(Kind::UnexpectedCharacteristic), "Bluetooth: Unexpected characteristic"},
        {ble::Failure::of(Kind::NoSuchCharacteristic), "Bluetooth: No such characteristic"},
        {ble::Failure::of(Kind::NoAdapter), "Bluetooth: No Bluetooth adapter available"},
        {ble::Failure::of(Kind::NotSupported, "scanning"),
         "Bluetooth: The operation is not supported: scanning"},
        {ble::Failure::timed_out(1500ms), "Bluetooth: Timed out after 1.5s"},
        {ble::Failure::timed_out(250ms), "Bluetooth: Timed out after 250ms"},
        {ble::Failure::of(Kind::Uuid, "bad"), "Bluetooth: Error parsing UUID: bad"},
        {ble::Failure::of(Kind::InvalidAddress, "zz"), "Bluetooth: Invalid Bluetooth address: zz"},
        {ble::Failure::of(Kind::Runtime, "boom"), "Bluetooth: Runtime Error: boom"},
        {ble::Failure::of(Kind::Other, "org.bluez.Error.Failed: x"),
         "Bluetooth: org.bluez.Error.Failed: x"},
    };
    // The text is read from the converted Error, so these strings are what the user sees.
    for (const auto& c : cases) EXPECT_EQ(zarvo::from_ble(c.failure).display(), c.text);
    // NotConnected maps to the Disconnected kind itself, not just to the same text, so code that
    // tests the kind sees it too.
    EXPECT_TRUE(
        zarvo::from_ble(ble::Failure::of(Kind::NotConnected)).is(Error::Kind::Disconnected));
}

}  // namespace
