#pragma once
// How one attitude reading reads in the telemetry stream.

#include <string>

#include <nlohmann/json.hpp>

#include "zarvo/link.hpp"

namespace vizizaru {

// Seconds from `start` to the reading's arrival, zero when it arrived before.
double seconds_since(zarvo::Clock::time_point start, const zarvo::Reading& reading);

// "{t:>8.2f} s  pan {:>7.1f}  tilt {:>7.1f}  roll {:>7.1f}"
std::string telemetry_line(double t, const zarvo::Attitude& attitude);

// {"pan":…,"roll":…,"t":…,"tilt":…} with t rounded to milliseconds.
nlohmann::json telemetry_json(double t, const zarvo::Attitude& attitude);

}  // namespace vizizaru
