#include "zarvo/numbers.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zarvo {

std::string number_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // The fixed form of to_chars writes the exact binary expansion of large values
    // (1e300 as 1000000000000000052504760255…), which reads back the same but is not what the
    // user typed; the scientific form gives the shortest digits, which we lay out ourselves.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr);
    std::string text;
    if (sci.front() == '-') {
        text = "-";
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    // digits d0 d1 … dn stand for d0.d1…dn × 10^exponent: the point goes after exponent + 1 digits
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

std::string fmt_num(double x) {
    double y = std::round(x * 10.0) / 10.0;
    if (y == 0.0) y = 0.0;  // also turns -0 into +0
    if (!std::isfinite(y)) return number_text(y);
    if (y == std::trunc(y)) return fmt::format("{:.0f}", y);
    return fmt::format("{:.1f}", y);
}

}  // namespace zarvo
