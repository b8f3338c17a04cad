#pragma once
// The two ways numbers are written in the tool's texts.

#include <string>

namespace zarvo {

// Inside messages: the shortest decimal that reads back as the same double, never with an
// exponent, no ".0" for whole values; "-0" for negative zero; "NaN", "inf", "-inf".
std::string number_text(double x);

// In reports: rounded to one decimal (halves away from zero), no decimal when whole, never "-0".
std::string fmt_num(double x);

}  // namespace zarvo
