// The simulated gimbal's mechanics and answers, driven with explicit times.

#include <gtest/gtest.h>

#include "zarvo/gimbal.hpp"
#include "zarvo_sim/model.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::Attitude;
using zarvo::Axes;
using zarvo::Frame;
using zarvo::sim::AckPolicy;
using zarvo::sim::GimbalModel;
using zarvo::sim::Time;
namespace gimbal = zarvo::gimbal;

// Every time in these tests is an offset from this fixed start.
const Time t0 = Time{} + 1000s;

class SimModel : public ::testing::Test {
  protected:
    // Each fixture model starts at rest at t0 with the default acknowledgement policy. The push
    // test expects the first push to carry 100 as its seq.
    explicit SimModel(AckPolicy policy = {}) : g(policy, t0, 100) {}

    // Lets each test speak in milliseconds since t0 instead of absolute times.
    Attitude at(std::chrono::milliseconds since) { return g.attitude(t0 + since); }
    std::vector<zarvo::sim::Reply> send(const Frame& f, std::chrono::milliseconds since) {
        return g.receive(f, t0 + since);
    }

    GimbalModel g;
};

TEST_F(SimModel, MovesGivenAxesLinearlyOverTheFrameDuration) {
    send(gimbal::absolute(1, Axes{.pan = 90, .tilt = -30}, 2), 0ms);
    // A 2 s move to pan 90, tilt -30 is a quarter done at 500 ms (22.5, -7.5) and half done at 1
    // s. From 2 s on it holds the target.
    EXPECT_EQ(at(500ms), (Attitude{22.5, -7.5, 0}));
    EXPECT_EQ(at(1000ms), (Attitude{45, -15, 0}));
    EXPECT_EQ(at(2000ms), (Attitude{90, -30, 0}));
    EXPECT_EQ(at(5000ms), (Attitude{90, -30, 0}));

    // Only roll: pan and tilt stay where they are.
    send(gimbal::absolute(2, Axes{.roll = 10}, 1), 5000ms);
    // The second frame names only roll, and the untouched axes keep 90 and -30 while roll goes to
    // 10 over 1 s.
    EXPECT_EQ(at(5500ms), (Attitude{90, -30, 5}));
    EXPECT_EQ(at(6000ms), (Attitude{90, -30, 10}));
}

TEST_F(SimModel, ANewMoveStartsFromWhereTheAxesAre) {
    send(gimbal::absolute(1, Axes{.pan = 100}, 2), 0ms);
    send(gimbal::absolute(2, Axes{.pan = 0}, 1), 1000ms);  // pan is at 50 then
    // The new 1 s move runs from 50 to 0, so it is halfway, at 25, after 500 ms.
    EXPECT_DOUBLE_EQ(at(1500ms).pan, 25);
    EXPECT_DOUBLE_EQ(at(2000ms).pan, 0);
}

TEST_F(SimModel, DrivesAtTheRatesUntilStoppedOrUntilSpeedFramesStop) {
    send(gimbal::speed(1, true, 10, -20, 4), 0ms);
    Attitude a = at(250ms);
    // Rates of 10, -20 and 4 per second give 2.5, -5 and 1 after 250 ms. The watchdog stops the
    // drive at 500 ms, so from then on the values stay at twice those.
    EXPECT_DOUBLE_EQ(a.pan, 2.5);
    EXPECT_DOUBLE_EQ(a.tilt, -5);
    EXPECT_DOUBLE_EQ(a.roll, 1);
    // No further speed frame: the watchdog ends the drive 0.5 s after the last one.
    a = at(3000ms);
    EXPECT_DOUBLE_EQ(a.pan, 5);
    EXPECT_DOUBLE_EQ(a.tilt, -10);
    EXPECT_DOUBLE_EQ(a.roll, 2);
}

TEST_F(SimModel, EachSpeedFrameRestartsTheWatchdog) {
    for (int ms = 0; ms <= 1000; ms += 20)
        send(gimbal::speed(1, true, 10, 0, 0), std::chrono::milliseconds(ms));
    // Frames every 20 ms keep the drive alive up to 1 s. The last frame's 0.5 s at 10 per second
    // adds 5, which gives 15.
    EXPECT_NEAR(at(1000ms).pan, 10, 1e-9);
    EXPECT_NEAR(at(4000ms).pan, 15, 1e-9);  // the last frame at 1 s drives until 1.5 s
}

TEST_F(SimModel, AStopFrameEndsTheDriveAtOnce) {
    send(gimbal::speed(1, true, 10, 0, 0), 0ms);
    send(gimbal::stop(2), 200ms);
    // 200 ms at 10 per second is 2, and the stop frame freezes pan there.
    EXPECT_DOUBLE_EQ(at(2000ms).pan, 2);
}

TEST_F(SimModel, SpeedAndMoveReplaceEachOther) {
    send(gimbal::absolute(1, Axes{.pan = 100}, 2), 0ms);
    send(gimbal::speed(2, true, 0, 0, 0), 1000ms);  // stops the move at pan 50
    EXPECT_DOUBLE_EQ(at(3000ms).pan, 50);
    send(gimbal::speed(3, true, 10, 0, 0), 3000ms);
    // Driving from pan 50 at 10 per second for 200 ms reaches 52. The absolute move then ends the
    // drive and takes pan to 0 over 1 s.
    send(gimbal::absolute(4, Axes{.pan = 0}, 1), 3200ms);  // pan 52 → 0, no more driving
    EXPECT_DOUBLE_EQ(at(4200ms).pan, 0);
    EXPECT_DOUBLE_EQ(at(6000ms).pan, 0);
}

TEST_F(SimModel, KeepsTheAxesInTheirRange) {
    struct Case {
        Axes target;
        Attitude expected;
    };
    // Tilt is clamped to ±120 and roll to ±45. Pan wraps into (-180, 180]: -180 reads as 180, 270
    // as -90, -190 as 170, and 3276.7 as 36.7 (3276.7 − 9·360).
    const Case cases[] = {
        {{.tilt = 150}, {0, 120, 0}},    {{.tilt = -300}, {0, -120, 0}},
        {{.roll = 60}, {0, 0, 45}},      {{.roll = -45.5}, {0, 0, -45}},
        {{.pan = 180}, {180, 0, 0}},     {{.pan = -180}, {180, 0, 0}},
        {{.pan = 270}, {-90, 0, 0}},     {{.pan = -190}, {170, 0, 0}},
        {{.pan = 3276.7}, {36.7, 0, 0}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh model so that no earlier target carries over. At 2 s the 1 s move
        // is long finished.
        GimbalModel m(AckPolicy{}, t0);
        m.receive(gimbal::absolute(1, c.target, 1), t0);
        const Attitude a = m.attitude(t0 + 2s);
        EXPECT_NEAR(a.pan, c.expected.pan, 1e-9) << c.target.pan.value_or(0);
        EXPECT_NEAR(a.tilt, c.expected.tilt, 1e-9);
        EXPECT_NEAR(a.roll, c.expected.roll, 1e-9);
    }
}

TEST_F(SimModel, DrivingPastALimitStopsThereAndPanWrapsRound) {
    // 100 per second on every axis, kept alive by frames to 3 s. Pan travels 300 degrees and wraps
    // to -60, while tilt stops at its limit of 120 and roll at -45.
    for (int ms = 0; ms <= 3000; ms += 100)
        send(gimbal::speed(1, true, 100, 100, -100), std::chrono::milliseconds(ms));
    const Attitude a = at(3000ms);
    EXPECT_NEAR(a.pan, -60, 1e-6);  // 300 degrees round
    EXPECT_DOUBLE_EQ(a.tilt, 120);
    EXPECT_DOUBLE_EQ(a.roll, -45);
    // These samples run from 3 s to just under 4 s, across the end of the drive, and pan must stay
    // inside (-180, 180] at every one of them.
    for (int i = 0; i < 200; ++i) {
        const Attitude b = at(3000ms + std::chrono::milliseconds(i * 5));
        EXPECT_GT(b.pan, -180);
        EXPECT_LE(b.pan, 180);
    }
}

TEST_F(SimModel, AcknowledgesAMoveWithItsSeqFromTheGimbal) {
    // The answer goes from 0x04 to 0x02 with the answer flag 0x80, the command's own seq and
    // command id, a one-byte code of 0, and the default 5 ms delay.
    auto replies = send(gimbal::absolute(0xBEEF, Axes{.pan = 1}, 1), 0ms);
    ASSERT_EQ(replies.size(), 1u);
    const Frame& ack = replies[0].frame;
    EXPECT_EQ(ack.sender, 0x04);
    EXPECT_EQ(ack.receiver, 0x02);
    EXPECT_EQ(ack.seq, 0xBEEF);
    EXPECT_EQ(ack.flags, 0x80);
    EXPECT_EQ(ack.command(), "04/14");
    EXPECT_EQ(ack.payload, std::vector<std::uint8_t>{0});
    EXPECT_EQ(replies[0].delay, 5ms);
}

TEST(SimModelAcks, PolicyDecidesCodeDelayAndWhetherTheGimbalMoves) {
    struct Case {
        const char* what;
        AckPolicy policy;
        std::optional<std::uint8_t> code;  // nothing: no acknowledgement
        std::chrono::milliseconds delay;
        double pan_after;
    };
    // The code refuses the move, so pan stays at 0. "never" drops only the answer, and the gimbal
    // still moves. The delay changes only when the answer comes. The 0.5 s move has reached 40 by
    // the 1 s check whenever it is accepted.
    const Case cases[] = {
        {"default", {}, 0, 5ms, 40},
        {"refused", {.code = 3}, 3, 5ms, 0},
        {"refused 255", {.code = 255}, 255, 5ms, 0},
        {"never", {.never = true}, std::nullopt, 0ms, 40},
        {"late", {.delay = 1000ms}, 0, 1000ms, 40},
        {"late and refused", {.code = 7, .delay = 1000ms}, 7, 1000ms, 0},
    };
    for (const auto& c : cases) {
        GimbalModel m(c.policy, t0);
        auto replies = m.receive(gimbal::absolute(9, Axes{.pan = 40}, 0.5), t0);
        if (c.code) {
            ASSERT_EQ(replies.size(), 1u) << c.what;
            EXPECT_EQ(replies[0].frame.payload, std::vector<std::uint8_t>{*c.code}) << c.what;
            EXPECT_EQ(replies[0].delay, c.delay) << c.what;
        } else {
            EXPECT_TRUE(replies.empty()) << c.what;
        }
        EXPECT_DOUBLE_EQ(m.attitude(t0 + 1s).pan, c.pan_after) << c.what;
    }
}

TEST(SimModelAcks, LeavesTheFirstTriesOfEachMoveUnanswered) {
    GimbalModel m(AckPolicy{.from = 3}, t0);
    const Axes target{.tilt = 20};
    // Three tries of one move, 800 ms apart, each with its own seq: only the third is answered.
    EXPECT_TRUE(m.receive(gimbal::absolute(10, target, 2), t0).empty());
    EXPECT_TRUE(m.receive(gimbal::absolute(11, target, 2), t0 + 800ms).empty());
    auto third = m.receive(gimbal::absolute(12, target, 2), t0 + 1600ms);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].frame.seq, 12);
    // The gimbal moved from the first try on, and the tries did not restart the move.
    EXPECT_DOUBLE_EQ(m.attitude(t0 + 2s).tilt, 20);

    // The next move counts its tries afresh, also when its target is the same.
    EXPECT_TRUE(m.receive(gimbal::absolute(13, target, 2), t0 + 3s).empty());
    // A new target starts a new move, so seq 14 is again a first try. Only 16, its third try, is
    // answered.
    EXPECT_TRUE(m.receive(gimbal::absolute(14, Axes{.tilt = 25}, 2), t0 + 3800ms).empty());
    EXPECT_TRUE(m.receive(gimbal::absolute(15, Axes{.tilt = 25}, 2), t0 + 4600ms).empty());
    EXPECT_EQ(m.receive(gimbal::absolute(16, Axes{.tilt = 25}, 2), t0 + 5400ms).size(), 1u);
}

TEST_F(SimModel, CountsHeartbeatsAndIgnoresEverythingElse) {
    // Heartbeats never get an answer, but each one is counted.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(send(gimbal::heartbeat(i), 0ms).empty());
    EXPECT_EQ(g.heartbeats(), 3u);

    Frame reply = gimbal::absolute(1, Axes{.pan = 50}, 1);
    reply.flags = 0x80;  // an answer, not a command
    Frame elsewhere = gimbal::absolute(2, Axes{.pan = 50}, 1);
    elsewhere.receiver = 0x09;
    Frame unknown = gimbal::absolute(3, Axes{.pan = 50}, 1);
    unknown.cmd_id = 0x99;
    Frame short_move = gimbal::absolute(4, Axes{.pan = 50}, 1);
    short_move.payload.resize(7);
    Frame short_speed = gimbal::speed(5, true, 50, 0, 0);
    short_speed.payload.resize(6);
    // Each of these frames is dropped without an answer: it is already an answer, is for another
    // receiver, has an unknown command id, or has a short payload. The attitude stays at rest and
    // the heartbeat count does not move.
    for (const Frame& f : {reply, elsewhere, unknown, short_move, short_speed})
        EXPECT_TRUE(send(f, 0ms).empty()) << f.text();
    EXPECT_EQ(at(2000ms), (Attitude{0, 0, 0}));
    EXPECT_EQ(g.heartbeats(), 3u);
}

TEST_F(SimModel, PushesCarryTiltRollPanInTenthsWithTheirOwnSeq) {
    send(gimbal::absolute(1, Axes{.pan = 90, .tilt = 1, .roll = -1}, 0.1), 0ms);
    // The 0.1 s move ended long before 1 s. Pushes number themselves apart from command seqs and
    // go up by one per push, 100 then 101.
    const Frame p = g.push(t0 + 1s);
    EXPECT_EQ(p.sender, 0x04);
    EXPECT_EQ(p.receiver, 0x02);
    EXPECT_EQ(p.flags, 0x00);
    EXPECT_EQ(p.command(), "04/05");
    EXPECT_EQ(p.seq, 100);
    EXPECT_EQ(p.payload, (std::vector<std::uint8_t>{0x0A, 0x00, 0xF6, 0xFF, 0x84, 0x03}));
    EXPECT_EQ(g.push(t0 + 1s).seq, 101);
}

}  // namespace
