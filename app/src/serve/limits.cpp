/*
 * Parses the travel limits given on the command line and applies them and the top speed to what
 * clients ask. Targets are clamped into their windows, rates are clamped to ±top speed, and
 * streamed rates are zeroed at a window's edge. All three work through the kAxes table of member
 * pointers, so one loop serves pan, tilt and roll alike. Only axes that are present in the request
 * and have a window, or for rates only present ones, are touched; each change leaves a note.
 */
#include "serve/limits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru::serve {
namespace {

// Ties an axis name to its member in Axes, TravelLimits and Attitude, so that each function walks
// kAxes once instead of repeating code per axis.
struct AxisRef {
    const char* name;
    std::optional<double> zarvo::Axes::*value;
    std::optional<Window> TravelLimits::*window;
    double zarvo::Attitude::*angle;
};

constexpr AxisRef kAxes[] = {
    {"pan", &zarvo::Axes::pan, &TravelLimits::pan, &zarvo::Attitude::pan},
    {"tilt", &zarvo::Axes::tilt, &TravelLimits::tilt, &zarvo::Attitude::tilt},
    {"roll", &zarvo::Axes::roll, &TravelLimits::roll, &zarvo::Attitude::roll},
};

// A bound is kept only when it parses, is finite and lies within ±kAxisLimit; anything else
// becomes absent, so parse_limits can report the whole part.
std::optional<double> in_range(std::string_view text) {
    auto x = parse_number(text);
    if (!x || !std::isfinite(*x) || std::abs(*x) > zarvo::kAxisLimit) return std::nullopt;
    return x;
}

}  // namespace

zarvo::expected<TravelLimits, std::string> parse_limits(std::string_view text) {
    TravelLimits limits;
    if (text.empty()) return zarvo::unexpected(std::string("no axis given (AXIS=MIN:MAX,…)"));
    std::size_t start = 0;
    // A trailing comma is refused: for "pan=1:2," the first part ends at 7 and start becomes 8,
    // the text's size, so the loop runs once more on an empty part, which has no '=' and fails as
    // not AXIS=MIN:MAX.
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        const auto part = text.substr(start, comma - start);
        start = comma + 1;
        const auto equals = part.find('=');
        // The colon is searched for only after the '=', so a colon before it does not count as the
        // separator.
        const auto colon = part.find(':', equals == std::string_view::npos ? 0 : equals);
        if (equals == std::string_view::npos || colon == std::string_view::npos)
            return zarvo::unexpected(fmt::format("'{}' is not AXIS=MIN:MAX", part));
        const auto axis = part.substr(0, equals);
        const auto* ref = std::find_if(std::begin(kAxes), std::end(kAxes),
                                       [&](const AxisRef& a) { return axis == a.name; });
        if (ref == std::end(kAxes))
            return zarvo::unexpected(
                fmt::format("'{}': the axis is pan, tilt or roll, not '{}'", part, axis));
        auto& window = limits.*(ref->window);
        // A window already set means the axis came earlier in the text, and a repeated axis is
        // refused.
        if (window) return zarvo::unexpected(fmt::format("{} is given twice", ref->name));
        // For "tilt=-30:45", equals is 4 and colon is 8, so MIN is the three characters "-30" and
        // MAX is "45".
        const auto low = in_range(part.substr(equals + 1, colon - equals - 1));
        const auto high = in_range(part.substr(colon + 1));
        if (!low || !high)
            return zarvo::unexpected(fmt::format("'{}': MIN and MAX are degrees within ±{}", part,
                                                 zarvo::fmt_num(zarvo::kAxisLimit)));
        // MIN equal to MAX is allowed and pins the axis to one angle.
        if (*low > *high) return zarvo::unexpected(fmt::format("'{}': MIN is above MAX", part));
        window = Window{*low, *high};
        // The part just read ended at the end of the text, so no part is left.
        if (comma == text.size()) break;
    }
    return limits;
}

Clamped clamp_target(const zarvo::Axes& target, const TravelLimits& limits) {
    Clamped out{target, {}};
    for (const auto& a : kAxes) {
        auto& value = out.axes.*(a.value);
        const auto& window = limits.*(a.window);
        if (!value || !window) continue;
        // With pan 120 and a window of -90:90, kept is 90 and the note reads "pan 120 is beyond
        // the travel limit: 90"; values already inside the window leave no note.
        const double kept = std::clamp(*value, window->min, window->max);
        if (kept != *value)
            out.notes.push_back(fmt::format("{} {} is beyond the travel limit: {}", a.name,
                                            zarvo::fmt_num(*value), zarvo::fmt_num(kept)));
        value = kept;
    }
    return out;
}

Clamped clamp_rates(const zarvo::Axes& rates, double max_speed) {
    Clamped out{rates, {}};
    for (const auto& a : kAxes) {
        auto& value = out.axes.*(a.value);
        if (!value) continue;
        // With pan at 40 °/s and a top speed of 30, kept is 30, and a note says so; absent axes
        // stay absent.
        const double kept = std::clamp(*value, -max_speed, max_speed);
        if (kept != *value)
            out.notes.push_back(fmt::format("{} {} °/s is above the top speed: {}", a.name,
                                            zarvo::fmt_num(*value), zarvo::fmt_num(kept)));
        value = kept;
    }
    return out;
}

zarvo::Axes stop_at_edges(const zarvo::Axes& rates, const zarvo::Attitude& now,
                          const TravelLimits& limits) {
    zarvo::Axes out = rates;
    for (const auto& a : kAxes) {
        auto& rate = out.*(a.value);
        const auto& window = limits.*(a.window);
        if (!rate || !window) continue;
        const double angle = now.*(a.angle);
        // Only the component heading further out is zeroed. At pan 90 against a max of 90, a rate
        // of +5 becomes 0 while -5 is kept, so the stream can turn back. An angle already past the
        // edge counts as at it.
        if ((*rate > 0 && angle >= window->max) || (*rate < 0 && angle <= window->min)) rate = 0.0;
    }
    return out;
}

}  // namespace vizizaru::serve
