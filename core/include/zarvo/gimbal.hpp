#pragma once
// The gimbal's commands: the frames the tool sends, and the checks on the user's numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo/duml.hpp"
#include "zarvo/expected.hpp"

namespace zarvo {

// The values a command gives per axis: degrees for a move or keyframe, degrees per second for
// a speed. An absent axis is one the user did not give.
struct Axes {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> roll;

    bool any() const { return pan || tilt || roll; }

    // Every present value must be finite and within ±3276.7; the first one that is not gives
    // "{axis} {value} {unit} is out of range (±3276.7)". An Axes with no axis passes.
    expected<void, std::string> check(std::string_view unit) const;

    bool operator==(const Axes&) const = default;
};

// The largest magnitude an angle or rate field carries (32767 tenths).
inline constexpr double kAxisLimit = 3276.7;
inline constexpr double kShortestMove = 0.1;
inline constexpr double kLongestMove = 25.5;

// A move takes 0.1 to 25.5 seconds (both included): "a move takes 0.1 to 25.5 seconds, not {}".
expected<void, std::string> check_move_seconds(double seconds);

// The gimbal's reported angles, in degrees.
struct Attitude {
    double pan = 0;
    double tilt = 0;
    double roll = 0;
    bool operator==(const Attitude&) const = default;
};

// The frames the tool sends. Every builder takes the sequence number from its caller and
// accepts every input: non-finite values and values beyond the fields are mapped, never refused
// (the checks above refuse them first where the user gave them).
namespace gimbal {

// Addresses.
inline constexpr std::uint8_t kTool = 0x02;
inline constexpr std::uint8_t kGimbal = 0x04;
inline constexpr std::uint8_t kHeartbeatReceiver = 0xE5;

// Bits of `flags`.
inline constexpr std::uint8_t kResponse = 0x80;
inline constexpr std::uint8_t kAckWanted = 0x40;

// Commands: set and id.
inline constexpr std::uint8_t kGimbalSet = 0x04;
inline constexpr std::uint8_t kAttitudePush = 0x05;  // 04/05
inline constexpr std::uint8_t kSpeed = 0x0C;         // 04/0c, also stop
inline constexpr std::uint8_t kAbsolute = 0x14;      // 04/14
inline constexpr std::uint8_t kGeneralSet = 0x00;
inline constexpr std::uint8_t kHeartbeat = 0x0E;  // 00/0e

// Control byte of the speed payload.
inline constexpr std::uint8_t kSpeedOn = 0x80;
// Axis byte of the absolute payload: always kAxisBase, plus one bit per absent axis.
inline constexpr std::uint8_t kAxisBase = 0x01;
inline constexpr std::uint8_t kPanAbsent = 0x02;
inline constexpr std::uint8_t kRollAbsent = 0x04;
inline constexpr std::uint8_t kTiltAbsent = 0x08;

// A value in tenths for an angle or rate field: non-finite gives 0; otherwise value × 10 to the
// nearest integer, halves away from zero, limited to -32768..32767. 12.35 gives 124.
std::int16_t tenths(double value);

// The duration byte of a move: non-finite gives 1; otherwise seconds × 10 to the nearest
// integer, halves away from zero, limited to 1..255. 0.04 gives 1, 100 gives 255.
std::uint8_t duration_byte(double seconds);

// Drive at rates (degrees per second), 04/0c: pan, roll, tilt on the wire, then the control
// byte (0x80 when `enable`, else 0x00).
Frame speed(std::uint16_t seq, bool enable, double pan, double tilt, double roll);

// Stop driving: the speed frame with seven zero payload bytes.
Frame stop(std::uint16_t seq);

// Move to angles (degrees) over `seconds`, 04/14, acknowledgement wanted. An absent axis is
// sent as 0 with its bit set in the axis byte, and the gimbal leaves it where it is.
Frame absolute(std::uint16_t seq, const Axes& axes, double seconds);

// The keep-alive, 00/0e to 0xE5, payload 00.
Frame heartbeat(std::uint16_t seq);

}  // namespace gimbal

}  // namespace zarvo
