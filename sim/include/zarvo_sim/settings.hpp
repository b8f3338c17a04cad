#pragma once
// The settings of the simulated world, from the ZARVO_SIM text: a comma-separated list such as
// "ack=3,chunk=5,report=/tmp/frames.json". A later setting overrides an earlier one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ble/sim.hpp"
#include "zarvo/expected.hpp"

namespace zarvo::sim {

struct Settings {
    // Acknowledgement of absolute moves.
    std::uint8_t ack_code = 0;  // ack=CODE; non-zero refuses the move
    bool no_ack = false;        // never acknowledge (the move still runs)
    unsigned ack_from = 1;      // acknowledge only try N of each move
    bool late_ack = false;      // acknowledge after 1000 ms instead of 5 ms

    // Attitude pushes after the subscription.
    bool silent = false;
    double push_hz = 20;
    double push_delay = 0;  // seconds from the subscription to the first push

    // The notification byte stream.
    std::size_t chunk = 0;  // 0: one frame per notification
    bool garbage = false;
    bool foreign_notify = false;

    // The link and the adapter.
    std::optional<double> disconnect_after;  // seconds
    std::optional<double> drop_once;         // seconds; later connections keep their link
    std::optional<double> power_off_after;   // seconds
    ble::sim::AdapterMode adapter = ble::sim::AdapterMode::On;
    bool connect_fail = false;
    bool no_gatt = false;

    // What the gimbal advertises, and who else is around.
    std::optional<std::string> name = "Zarvo-SC";  // nothing: no-name
    bool late_name = false;
    bool fff0 = true;
    bool present = true;  // false: absent
    std::optional<double> appear_after;  // seconds before the gimbal first advertises
    unsigned devices = 0;
    std::optional<std::int16_t> rssi;  // fixed signal strength instead of about -58 dBm

    std::optional<std::uint64_t> seed;  // nothing: a fresh seed per run
    std::optional<std::string> report;  // path of the JSON report

    bool operator==(const Settings&) const = default;
};

// The settings `text` describes; every setting not named keeps its default. An unknown or
// malformed setting gives a message that names it, starting with "ZARVO_SIM: ".
expected<Settings, std::string> parse_settings(std::string_view text);

}  // namespace zarvo::sim
