/*
 * Checks two zarvo number formatters against tables of expected text. number_text, as the table
 * shows, writes every double in full positional notation with no exponent, and names NaN and the
 * infinities. fmt_num rounds to one decimal. Each failing row prints its input.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zarvo/numbers.hpp"

namespace {

// One row of a table whose expected text is a literal. The first test uses its own row type
// because its texts are built at run time with zeros().
struct Case {
    double x;
    const char* text;
};

// Keeps rows for extreme magnitudes readable: "1" + zeros(300) is the 301-digit text of 1e300.
std::string zeros(std::size_t n) {
    return std::string(n, '0');
}

TEST(NumberText, ShortestPositionalForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        std::string text;
    } cases[] = {
        {0.1, "0.1"},
        {25.5, "25.5"},
        {3600, "3600"},
        {30, "30"},
        {-5, "-5"},
        {-0.0, "-0"},
        {0.0, "0"},
        {3276.71, "3276.71"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {std::nan(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {-4000, "-4000"},
        // beyond 2^53 the exact binary expansion differs from the shortest digits
        {1e300, "1" + zeros(300)},
        {-1e300, "-1" + zeros(300)},
        {1e23, "1" + zeros(23)},
        {9007199254740993.0, "9007199254740992"},
        {1.7976931348623157e308, "17976931348623157" + zeros(292)},
        {123456789012345680000.0, "123456789012345680000"},
        {5e-324, "0." + zeros(323) + "5"},
        {-5e-324, "-0." + zeros(323) + "5"},
        {1e-300, "0." + zeros(299) + "1"},
        {2.2250738585072014e-308, "0." + zeros(307) + "22250738585072014"},
        {0.3, "0.3"},
        {1.0 / 3, "0.3333333333333333"},
        {1, "1"},
        {100, "100"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::number_text(c.x), c.text) << c.x;
}

// The rows show that ties at the printed decimal go away from zero (2.25 to 2.3, -0.05 to -0.1). A
// result that rounds to zero loses its sign (-0.04 and -0.0 both give 0), and a trailing .0 is
// dropped (29.96 to 30).
TEST(FmtNum, OneDecimalHalvesAwayFromZeroNoNegativeZero) {
    const Case cases[] = {
        {2.25, "2.3"}, {-7.25, "-7.3"}, {0.04, "0"}, {-0.04, "0"},    {3600, "3600"},
        {17, "17"},    {2.5, "2.5"},    {-0.0, "0"}, {12.34, "12.3"}, {-0.05, "-0.1"},
        {0.05, "0.1"}, {29.96, "30"},   {-5, "-5"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::fmt_num(c.x), c.text) << c.x;
}

}  // namespace
