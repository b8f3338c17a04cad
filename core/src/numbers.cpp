#include "zarvo/numbers.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zarvo {

std::string number_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[400];  // the longest fixed form of a double has about 330 characters
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string fmt_num(double x) {
    double y = std::round(x * 10.0) / 10.0;
    if (y == 0.0) y = 0.0;  // also turns -0 into +0
    if (!std::isfinite(y)) return number_text(y);
    if (y == std::trunc(y)) return fmt::format("{:.0f}", y);
    return fmt::format("{:.1f}", y);
}

}  // namespace zarvo
