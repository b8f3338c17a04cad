#pragma once
// Seconds given as a number (command line, program file) as a duration of the clock.

#include <chrono>

namespace zarvo {

// To the nearest nanosecond. Anything that is not a positive finite number gives zero; values
// beyond a billion seconds (about 31 years) are limited to it, far from the clock's limits.
std::chrono::nanoseconds from_seconds(double seconds);

}  // namespace zarvo
