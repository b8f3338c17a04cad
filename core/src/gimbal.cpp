#include "zarvo/gimbal.hpp"

#include <cmath>

#include <fmt/format.h>

#include "zarvo/numbers.hpp"

namespace zarvo {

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
    if (std::isfinite(seconds) && seconds >= kShortestMove && seconds <= kLongestMove) return {};
    return unexpected<std::string>(fmt::format("a move takes {} to {} seconds, not {}",
                                               number_text(kShortestMove),
                                               number_text(kLongestMove), number_text(seconds)));
}

}  // namespace zarvo
