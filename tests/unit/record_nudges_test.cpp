// The nudges' way to the gimbal: coalescing, pacing and move times, on times the test gives.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "record/nudges.hpp"

namespace {

using namespace vizizaru::record;
using namespace std::chrono_literals;
using Clock = zarvo::Clock;

// At 60 degrees a second, rounded up to tenths and kept between 0.1 and 25.5: 31 degrees take
// 0.517 s, shown as 0.6; the 40 degree tilt outweighs pan 10 and roll 20 for 0.7. Pan 350 to 10 is
// 20 degrees, 0.4 s, and 390 is 30 degrees, 0.5 s, while tilt 350 to 10 is 340 degrees, 5.7 s.
// Roll over 6000 degrees would take 100 s and is cut to 25.5.
TEST(NudgeSeconds, TheLargestTurnAtTheNudgeSpeedWithinTheMoveTimes) {
    struct Case {
        const char* name;
        zarvo::Attitude from, to;
        double seconds;
    };
    const std::vector<Case> cases = {
        {"a small step takes the shortest move", {0, 0, 0}, {0.1, 0, 0}, 0.1},
        {"no turn at all", {5, 5, 5}, {5, 5, 5}, 0.1},
        {"60 degrees a second", {0, 0, 0}, {60, 0, 0}, 1.0},
        {"rounded up to tenths", {0, 0, 0}, {0, 31, 0}, 0.6},
        {"the largest axis counts", {0, 0, 0}, {10, -40, 20}, 0.7},
        {"pan turns the shorter way round", {350, 0, 0}, {10, 0, 0}, 0.4},
        {"pan past a full turn", {0, 0, 0}, {390, 0, 0}, 0.5},
        {"tilt does not wrap", {0, 350, 0}, {0, 10, 0}, 5.7},
        {"no longer than the longest move", {0, 0, -3000}, {0, 0, 3000}, 25.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(nudge_seconds(c.from, c.to), c.seconds) << c.name;
}

TEST(Nudges, TargetsAimedMeanwhileGoOutAsOneMoveToTheLatest) {
    const Clock::time_point t0 = Clock::now();
    Nudges n;
    EXPECT_FALSE(n.pending());
    EXPECT_TRUE(n.settled(t0));
    n.aim({1, 0, 0});
    n.aim({2, 0, 0});
    n.aim({3, 0, 0});
    ASSERT_TRUE(n.pending());
    EXPECT_FALSE(n.settled(t0));

    // The first turn counts from the reported attitude.
    const auto first = n.take(t0, zarvo::Attitude{-57, 0, 0});
    // Only the latest of the three aims is sent, and its 60 degree turn from -57 takes 1.0 s.
    EXPECT_EQ(first.aim, (zarvo::Attitude{3, 0, 0}));
    EXPECT_DOUBLE_EQ(first.seconds, 1.0);
    EXPECT_FALSE(n.pending());
    EXPECT_TRUE(n.busy()) << "waiting for the answer";

    // Aimed while the frame waits for its answer: the next frame, one period after the last.
    n.aim({4, 0, 0});
    n.answered(first, true);
    EXPECT_EQ(n.due(), t0 + kMovePeriod);
    EXPECT_EQ(n.motion_until(), t0 + 1s);
    const auto second = n.take(t0 + 70ms, zarvo::Attitude{-40, 0, 0});
    EXPECT_EQ(second.aim, (zarvo::Attitude{4, 0, 0}));
    EXPECT_DOUBLE_EQ(second.seconds, 0.1) << "from the last target sent, not the report";
    n.answered(second, true);
    // The second move, taken at 70 ms and lasting 0.1 s, sets motion until 170 ms, and settled
    // turns true exactly then.
    EXPECT_EQ(n.motion_until(), t0 + 170ms);
    EXPECT_FALSE(n.busy());
    EXPECT_FALSE(n.settled(t0 + 169ms));
    EXPECT_TRUE(n.settled(t0 + 170ms));
}

TEST(Nudges, AFailedFrameOrAPlaybackLeavesNoTargetBehind) {
    const Clock::time_point t0 = Clock::now();
    Nudges n;
    n.aim({30, 0, 0});
    const auto lost = n.take(t0, std::nullopt);
    EXPECT_DOUBLE_EQ(lost.seconds, 0.1) << "without a report, the turn is unknown";
    n.answered(lost, false);
    EXPECT_TRUE(n.settled(t0)) << "a failed request moved nothing";

    n.aim({10, 0, 0});
    // A successful move to 10 leaves 10 as the last target.
    n.answered(n.take(t0 + 1s, zarvo::Attitude{}), true);
    n.aim({20, 0, 0});
    // forget drops the pending aim at 20 and the last target.
    n.forget();
    EXPECT_FALSE(n.pending());
    // Counted from the old target 10, the turn to -50 would be 60 degrees and 1.0 s; counted from
    // the report it is no turn, so 0.1 s.
    n.aim({-50, 0, 0});
    // After a playback the turn counts from where the gimbal reports, not the old target.
    EXPECT_DOUBLE_EQ(n.take(t0 + 2s, zarvo::Attitude{-50, 0, 0}).seconds, 0.1);
}

}  // namespace
