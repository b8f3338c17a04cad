/*
 * Checks parse_limits, which reads comma-separated AXIS=MIN:MAX windows in degrees, and the clamps
 * that keep commands inside them. clamp_target pulls a target into each window, clamp_rates caps
 * rates at a top speed, and stop_at_edges zeroes a rate that pushes past an edge. Both clamps
 * return the adjusted axes with one note for each axis they changed.
 */
#include <string>

#include <gtest/gtest.h>

#include "parse_case.hpp"
#include "serve/limits.hpp"

namespace {

using vizizaru::serve::TravelLimits;
using vizizaru::serve::Window;

TEST(TravelLimits, Parsed) {
    struct Case {
        const char* text;
        std::optional<TravelLimits> expected;  // nothing: an error naming `error_part`
        const char* error_part = "";
    };
    // Axes may come in any order, and an axis that is not named has no window. A trailing comma
    // leaves an empty piece, which is refused, and so are NaN and values as far out as -5000.
    const Case cases[] = {
        {"pan=-90:90", TravelLimits{Window{-90, 90}, {}, {}}},
        {"tilt=-30:45.5,pan=0:0,roll=-10:10",
         TravelLimits{Window{0, 0}, Window{-30, 45.5}, Window{-10, 10}}},
        {"", std::nullopt, "no axis"},
        {"pan=-90", std::nullopt, "'pan=-90' is not AXIS=MIN:MAX"},
        {"pan:1:2", std::nullopt, "not AXIS=MIN:MAX"},
        {"yaw=1:2", std::nullopt, "pan, tilt or roll, not 'yaw'"},
        {"pan=1:2,pan=3:4", std::nullopt, "pan is given twice"},
        {"pan=10:-10", std::nullopt, "MIN is above MAX"},
        {"pan=a:1", std::nullopt, "MIN and MAX are degrees"},
        {"pan=nan:1", std::nullopt, "MIN and MAX are degrees"},
        {"pan=-5000:1", std::nullopt, "MIN and MAX are degrees"},
        {"pan=1:2,", std::nullopt, "'' is not AXIS=MIN:MAX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_parsed(vizizaru::serve::parse_limits(c.text), c.expected, c.error_part);
    }
}

TEST(TravelLimits, TargetsAreClampedIntoTheirWindowWithANotePerAxis) {
    const TravelLimits limits{Window{-90, 90}, Window{-30, 45}, {}};
    // Roll has no window here, so 170 passes untouched, and -30 on the tilt edge counts as inside.
    auto inside = vizizaru::serve::clamp_target({10.0, -30.0, 170.0}, limits);
    EXPECT_EQ(inside.axes, (zarvo::Axes{10.0, -30.0, 170.0}));
    EXPECT_TRUE(inside.notes.empty());
    // An axis left empty stays empty, and only pan is clamped, from 120 to 90, which gives one
    // note.
    auto beyond = vizizaru::serve::clamp_target({120.0, {}, 5.0}, limits);
    EXPECT_EQ(beyond.axes, (zarvo::Axes{90.0, {}, 5.0}));
    ASSERT_EQ(beyond.notes.size(), 1u);
    EXPECT_EQ(beyond.notes[0], "pan 120 is beyond the travel limit: 90");
}

TEST(TravelLimits, RatesAreCappedAtTheTopSpeed) {
    auto capped = vizizaru::serve::clamp_rates({-200.0, 30.0, {}}, 60);
    // The cap keeps the sign, so -200 becomes -60, while 30 is already under the cap.
    EXPECT_EQ(capped.axes, (zarvo::Axes{-60.0, 30.0, {}}));
    ASSERT_EQ(capped.notes.size(), 1u);
    EXPECT_EQ(capped.notes[0], "pan -200 °/s is above the top speed: -60");
}

TEST(TravelLimits, AStreamStopsAtAnEdgeAndMayTurnBack) {
    const TravelLimits limits{Window{-90, 90}, Window{-30, 45}, {}};
    const zarvo::Axes rates{20.0, -10.0, 5.0};
    EXPECT_EQ(vizizaru::serve::stop_at_edges(rates, {0, 0, 0}, limits), rates);
    // At pan 90 moving up and tilt -30 moving down, both rates are zeroed, while roll has no
    // window and keeps its 5 even at 400.
    EXPECT_EQ(vizizaru::serve::stop_at_edges(rates, {90, -30, 400}, limits),
              (zarvo::Axes{0.0, 0.0, 5.0}));
    // Outside both windows, rates that head back inside are kept.
    EXPECT_EQ(vizizaru::serve::stop_at_edges({-20.0, 10.0, {}}, {95, -35, 0}, limits),
              (zarvo::Axes{-20.0, 10.0, {}}));  // back inside
}

}  // namespace
