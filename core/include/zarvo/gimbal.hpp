#pragma once
// The gimbal's commands: the frames the tool sends, and the checks on the user's numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zarvo
