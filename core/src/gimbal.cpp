/*
 * Validates requested axis values and move durations, and builds the frames sent to the gimbal:
 * speed, stop, absolute move and heartbeat. Angles and rates travel as signed tenths in
 * little-endian 16-bit fields, in pan, roll, tilt order; durations travel as tenths of a second in
 * one byte clamped to 1 to 255. The check functions report the first bad value as text, while the
 * builders clamp silently, so callers are expected to check first.
 */
#include "zarvo/gimbal.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarvo/numbers.hpp"

namespace zarvo {

// Axes are checked in pan, tilt, roll order, and absent ones are skipped; NaN or infinity fails
// like an out-of-range value, and only the first failure is reported.
expected<void, std::string> Axes::check(std::string_view unit) const {
    const std::pair<const char*, const std::optional<double>*> axes[] = {
        {"pan", &pan}, {"tilt", &tilt}, {"roll", &roll}};
    for (const auto& [name, value] : axes) {
        if (!*value) continue;
        const double v = **value;
        if (std::isfinite(v) && std::fabs(v) <= kAxisLimit) continue;
        return unexpected<std::string>(fmt::format("{} {} {} is out of range (\u00b1{})", name,
                                                   number_text(v), unit, number_text(kAxisLimit)));
    }
    return {};
}

expected<void, std::string> check_move_seconds(double seconds) {
    // The isfinite test rejects NaN and infinity before the range test.
    if (std::isfinite(seconds) && seconds >= kShortestMove && seconds <= kLongestMove) return {};
    return unexpected<std::string>(fmt::format("a move takes {} to {} seconds, not {}",
                                               number_text(kShortestMove),
                                               number_text(kLongestMove), number_text(seconds)));
}

}  // namespace zarvo

namespace zarvo::gimbal {

namespace {

// Negative values go out in two's complement: -12.3 gives tenths -123, that is 0xFF85, written as
// the bytes 0x85 then 0xFF.
void put_tenths(std::vector<std::uint8_t>& out, double value) {
    const auto t = static_cast<std::uint16_t>(tenths(value));
    out.push_back(static_cast<std::uint8_t>(t & 0xFF));
    out.push_back(static_cast<std::uint8_t>(t >> 8));
}

Frame to_gimbal(std::uint16_t seq, std::uint8_t flags, std::uint8_t cmd_id,
                std::vector<std::uint8_t> payload) {
    return Frame{.sender = kTool,
                 .receiver = kGimbal,
                 .seq = seq,
                 .flags = flags,
                 .cmd_set = kGimbalSet,
                 .cmd_id = cmd_id,
                 .payload = std::move(payload)};
}

}  // namespace

// Example: 1.25 gives 12.5, which rounds to 13, and -1.25 gives -13. Non-finite input gives 0, and
// results beyond the int16 range saturate.
std::int16_t tenths(double value) {
    if (!std::isfinite(value)) return 0;
    const double r = std::round(value * 10.0);  // std::round takes halves away from zero
    if (r >= 32767.0) return 32767;
    if (r <= -32768.0) return -32768;
    return static_cast<std::int16_t>(r);
}

// Example: 0.04 s gives 0.4, which rounds to 0 and is raised to the floor of 1; 30 s gives 300,
// which is capped at 255; non-finite input gives 1.
std::uint8_t duration_byte(double seconds) {
    if (!std::isfinite(seconds)) return 1;
    const double r = std::round(seconds * 10.0);
    if (r >= 255.0) return 255;
    if (r <= 1.0) return 1;
    return static_cast<std::uint8_t>(r);
}

Frame speed(std::uint16_t seq, bool enable, double pan, double tilt, double roll) {
    std::vector<std::uint8_t> payload;
    payload.reserve(7);
    // The wire order is pan, roll, tilt, not the order of the parameters.
    put_tenths(payload, pan);
    put_tenths(payload, roll);
    put_tenths(payload, tilt);
    payload.push_back(enable ? kSpeedOn : 0x00);
    return to_gimbal(seq, 0x00, kSpeed, std::move(payload));
}

Frame stop(std::uint16_t seq) {
    // Seven zero bytes: all rates are zero and the enable byte is cleared.
    return to_gimbal(seq, 0x00, kSpeed, std::vector<std::uint8_t>(7, 0x00));
}

Frame absolute(std::uint16_t seq, const Axes& axes, double seconds) {
    std::vector<std::uint8_t> payload;
    payload.reserve(8);
    // An absent axis is sent as 0 and marked in the axis byte, so that value can be told apart
    // from a requested 0.
    put_tenths(payload, axes.pan.value_or(0.0));
    put_tenths(payload, axes.roll.value_or(0.0));
    put_tenths(payload, axes.tilt.value_or(0.0));
    std::uint8_t axis_byte = kAxisBase;
    if (!axes.pan) axis_byte |= kPanAbsent;
    if (!axes.roll) axis_byte |= kRollAbsent;
    if (!axes.tilt) axis_byte |= kTiltAbsent;
    payload.push_back(axis_byte);
    payload.push_back(duration_byte(seconds));
    // Unlike speed frames, this frame asks for an acknowledgement, which move_to matches by seq.
    return to_gimbal(seq, kAckWanted, kAbsolute, std::move(payload));
}

Frame heartbeat(std::uint16_t seq) {
    // The heartbeat goes to its own receiver and command set, with a one-byte payload.
    return Frame{.sender = kTool,
                 .receiver = kHeartbeatReceiver,
                 .seq = seq,
                 .flags = 0x80,  // the keep-alive is sent with the response bit set
                 .cmd_set = kGeneralSet,
                 .cmd_id = kHeartbeat,
                 .payload = {0x00}};
}

}  // namespace zarvo::gimbal
