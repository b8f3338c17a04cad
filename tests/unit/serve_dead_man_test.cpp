/*
 * Exercises DeadMan, which turns a numbered stream of axis rates into start, change, stop, idle or
 * dropped verdicts, and reports a running stream stale once no fresh rates have come within its
 * timeout.
 */
#include <gtest/gtest.h>

#include "serve/dead_man.hpp"

namespace {

using namespace std::chrono_literals;
using vizizaru::serve::DeadMan;
using Verdict = DeadMan::Verdict;

TEST(DeadMan, AStreamStartsChangesGoesStaleUnlessRefreshedAndStopsOnZero) {
    DeadMan dead_man(300ms);
    const auto t0 = DeadMan::Clock::now();
    // Empty rates while nothing runs start nothing.
    EXPECT_EQ(dead_man.feed(1, {}, t0), Verdict::idle);
    EXPECT_EQ(dead_man.feed(2, {10.0, {}, {}}, t0), Verdict::start);
    EXPECT_EQ(dead_man.rates(), (zarvo::Axes{10.0, 0.0, 0.0}));
    EXPECT_FALSE(dead_man.stale(t0 + 299ms));
    EXPECT_EQ(dead_man.feed(3, {10.0, -5.0, {}}, t0 + 200ms), Verdict::change);
    EXPECT_FALSE(dead_man.stale(t0 + 450ms));  // refreshed at 200 ms
    // With a 300 ms timeout, the refresh at 200 ms moves the deadline to 500 ms, so 450 ms is
    // still fresh and 500 ms is stale.
    EXPECT_TRUE(dead_man.stale(t0 + 500ms));
    EXPECT_EQ(dead_man.feed(4, {0.0, 0.0, 0.0}, t0 + 250ms), Verdict::stop);
    EXPECT_FALSE(dead_man.rates());
    // After a stop nothing runs, so no amount of time makes it stale.
    EXPECT_FALSE(dead_man.stale(t0 + 10s));  // nothing runs
}

TEST(DeadMan, MessagesOutOfOrderAreDroppedUntilANewPilot) {
    DeadMan dead_man(300ms);
    const auto t0 = DeadMan::Clock::now();
    ASSERT_EQ(dead_man.feed(5, {10.0, {}, {}}, t0), Verdict::start);
    // Sequence numbers must rise: a repeated 5 and a lower 4 are both dropped, and the rates stay
    // those sent with 5.
    EXPECT_EQ(dead_man.feed(5, {20.0, {}, {}}, t0), Verdict::dropped);  // a resend
    EXPECT_EQ(dead_man.feed(4, {0.0, {}, {}}, t0), Verdict::dropped);   // late
    EXPECT_EQ(dead_man.rates(), (zarvo::Axes{10.0, 0.0, 0.0}));
    dead_man.end();  // it went stale: the next rates start a new stream
    EXPECT_EQ(dead_man.feed(6, {10.0, {}, {}}, t0), Verdict::start);
    // A new pilot clears the rates and the sequence, so numbering may begin again at 1.
    dead_man.new_pilot();
    EXPECT_FALSE(dead_man.rates());
    EXPECT_EQ(dead_man.feed(1, {1.0, {}, {}}, t0), Verdict::start);
}

}  // namespace
