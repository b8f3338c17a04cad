/*
 * Converts a count of seconds to nanoseconds: non-finite, zero or negative input gives zero,
 * larger values are capped at 1e9 s, and the fraction rounds to the nearest nanosecond.
 */
#include "zarvo/seconds.hpp"

#include <algorithm>
#include <cmath>

namespace zarvo {

std::chrono::nanoseconds from_seconds(double seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0)) return std::chrono::nanoseconds::zero();
    constexpr double kLongest = 1e9;
    seconds = std::min(seconds, kLongest);
    const double whole = std::floor(seconds);
    // E.g. 1.5 gives 1 s plus 500000000 ns.
    const auto nanos = std::llround((seconds - whole) * 1e9);
    return std::chrono::seconds(static_cast<long long>(whole)) + std::chrono::nanoseconds(nanos);
}

}  // namespace zarvo
