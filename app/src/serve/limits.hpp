#pragma once
// The bounds a server puts on what its network clients ask of the gimbal, whatever front end
// they come through: a top speed for every rate, and a travel window per axis for every move,
// position and stream. A request beyond them is clamped, and says so, rather than refused: a
// joystick pushed to its edge should still move the gimbal as far as it may go.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/expected.hpp"
#include "zarvo/gimbal.hpp"

namespace vizizaru::serve {

struct Window {
    double min = 0;
    double max = 0;
    bool operator==(const Window&) const = default;
};

struct TravelLimits {
    std::optional<Window> pan;
    std::optional<Window> tilt;
    std::optional<Window> roll;
    bool any() const { return pan || tilt || roll; }
    bool operator==(const TravelLimits&) const = default;
};

// "pan=-90:90,tilt=-30:45": each axis at most once, MIN not above MAX, numbers within the
// gimbal's range. The error names the part that is wrong.
zarvo::expected<TravelLimits, std::string> parse_limits(std::string_view text);

// Values after clamping, and one note per axis that was changed ("pan 120 is beyond the
// travel limit: 90").
struct Clamped {
    zarvo::Axes axes;
    std::vector<std::string> notes;
};

// A target angle per axis brought inside its window.
Clamped clamp_target(const zarvo::Axes& target, const TravelLimits& limits);

// Rates (degrees per second) brought within ±`max_speed`.
Clamped clamp_rates(const zarvo::Axes& rates, double max_speed);

// Rates with every component that would carry its axis further past an edge of its window,
// from the attitude now, set to 0: a stream stops at the edge and may still turn back.
zarvo::Axes stop_at_edges(const zarvo::Axes& rates, const zarvo::Attitude& now,
                          const TravelLimits& limits);

}  // namespace vizizaru::serve
