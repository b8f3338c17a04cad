#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zarvo/numbers.hpp"

namespace {

struct Case {
    double x;
    const char* text;
};

TEST(NumberText, ShortestPositionalForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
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
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::number_text(c.x), c.text) << c.x;
}

TEST(FmtNum, OneDecimalHalvesAwayFromZeroNoNegativeZero) {
    const Case cases[] = {
        {2.25, "2.3"}, {-7.25, "-7.3"}, {0.04, "0"}, {-0.04, "0"},    {3600, "3600"},
        {17, "17"},    {2.5, "2.5"},    {-0.0, "0"}, {12.34, "12.3"}, {-0.05, "-0.1"},
        {0.05, "0.1"}, {29.96, "30"},   {-5, "-5"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::fmt_num(c.x), c.text) << c.x;
}

}  // namespace
