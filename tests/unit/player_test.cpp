// The player against a scripted gimbal: the events of a run, the three places where Ctrl-C
// stops it and whether it holds there, rejections, a lost link and a bad program.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "motion_fixture.hpp"
#include "zarvo/player.hpp"

namespace {

using namespace motion_test;
using zarvo::Error;
using zarvo::Keyframe;
using zarvo::MoveAck;
using zarvo::Program;
using zarvo::player::Holding;
using zarvo::player::Moving;
using zarvo::player::Outcome;
using zarvo::player::Progress;

Keyframe keyframe(std::optional<double> pan, std::optional<double> tilt, std::optional<double> roll,
                  double duration, double hold = 0) {
    return Keyframe{.pan = pan, .tilt = tilt, .roll = roll, .duration = duration, .hold = hold};
}

Program program_of(std::vector<Keyframe> keyframes) {
    return Program{.version = 1, .name = "test", .keyframes = std::move(keyframes)};
}

// Runs the player on the connection, recording the events; `react` sees each event as it
// comes (on the playing task) and may fire the token or lose the link.
struct Play {
    Connection c;
    zarvo::Cancel cancel;
    std::vector<Progress> events;
    std::function<void(const Progress&)> react = [](const Progress&) {};

    zarvo::player::OnArrival on_arrival;

    zarvo::Result<Outcome> run(const Program& program) {
        return c.run(zarvo::player::play(
            *c.zarvo, program, cancel,
            [&](const Progress& p) {
                events.push_back(p);
                react(p);
            },
            on_arrival));
    }
    std::vector<Written> absolutes() const { return only(c.gimbal->written(), is_absolute); }
};

bool is_hold_frame(const zarvo::Frame& f) {
    return is_absolute(f) && f.payload.size() == 8 && f.payload[6] == 0x01 && f.payload[7] == 1;
}

TEST(Player, RunsEveryKeyframeWithItsEventsInOrder) {
    Play p;
    const auto program = program_of(
        {keyframe(10, {}, {}, 0.1), keyframe({}, -5, {}, 0.2, 0.3), keyframe({}, {}, 3, 0.1)});
    const auto start = Clock::now();
    auto outcome = p.run(program);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, Outcome::finished());
    EXPECT_GE(Clock::now() - start, 700ms);  // the durations and the hold, waited out
    const std::vector<Progress> expected{Moving{0, 3, 0.1, MoveAck::accepted()},
                                         Moving{1, 3, 0.2, MoveAck::accepted()}, Holding{1, 3, 0.3},
                                         Moving{2, 3, 0.1, MoveAck::accepted()}};
    EXPECT_EQ(p.events, expected);
    const auto moves = p.absolutes();
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0].frame.payload[6], 0x0D);  // pan only
    EXPECT_EQ(moves[1].frame.payload[6], 0x07);  // tilt only
    EXPECT_EQ(moves[2].frame.payload[6], 0x0B);  // roll only
    EXPECT_EQ(moves[1].frame.payload[7], 2);
    // Nothing waits between a hold and the next move, but every move waits out its duration.
    EXPECT_GE(moves[1].at - moves[0].at, 100ms);
    EXPECT_GE(moves[2].at - moves[1].at, 500ms);
}

TEST(Player, CtrlCBeforeAKeyframeSendsNoMoveAndHoldsWhenItCan) {
    const auto program = program_of({keyframe(10, {}, {}, 0.1)});
    {
        Play p;  // no attitude known: nothing to hold at
        p.cancel.cancel();
        EXPECT_EQ(*p.run(program), Outcome::stopped(false));
        EXPECT_TRUE(p.events.empty());
        EXPECT_EQ(p.c.gimbal->write_calls(), 0u);
    }
    {
        Play p;
        p.c.shared->latest().set(zarvo::Reading{{7, 8, 9}, Clock::now()});
        p.cancel.cancel();
        EXPECT_EQ(*p.run(program), Outcome::stopped(true));
        EXPECT_TRUE(p.events.empty());
        const auto sent = p.absolutes();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].frame.payload, zarvo::gimbal::absolute(0, {7.0, 8.0, 9.0}, 0.1).payload);
    }
}

TEST(Player, CtrlCDuringAMoveWaitHoldsAtTheFreshAttitudeOnly) {
    const auto program = program_of(
        {keyframe(10, {}, {}, 0.1), keyframe(20, {}, {}, 20), keyframe(30, {}, {}, 0.1)});
    for (const bool pushing : {true, false}) {
        Play p;
        if (pushing) p.c.push_attitude(12.5, -3, 0);
        p.react = [&](const Progress& e) {
            if (std::holds_alternative<Moving>(e) && std::get<Moving>(e).index == 1)
                p.cancel.cancel();
        };
        const auto start = Clock::now();
        auto outcome = p.run(program);
        p.c.stop_pushing();
        EXPECT_LT(Clock::now() - start, 15s);
        EXPECT_EQ(*outcome, Outcome::stopped(pushing));
        ASSERT_EQ(p.events.size(), 2u);
        const auto sent = p.absolutes();
        ASSERT_EQ(sent.size(), pushing ? 3u : 2u);
        if (pushing) {
            EXPECT_TRUE(is_hold_frame(sent[2].frame));
            EXPECT_EQ(sent[2].frame.payload,
                      zarvo::gimbal::absolute(0, {12.5, -3.0, 0.0}, 0.1).payload);
        }
    }
}

TEST(Player, CtrlCDuringAHoldStopsWithoutSendingAnything) {
    Play p;
    p.c.push_attitude(1, 2, 3);  // fresh, yet no hold is sent: the gimbal already holds
    p.react = [&](const Progress& e) {
        if (std::holds_alternative<Holding>(e)) p.cancel.cancel();
    };
    auto outcome = p.run(program_of({keyframe(10, {}, {}, 0.1, 30), keyframe(20, {}, {}, 0.1)}));
    p.c.stop_pushing();
    EXPECT_EQ(*outcome, Outcome::stopped(false));
    EXPECT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.c.gimbal->write_calls(), 1u);
}

TEST(Player, CtrlCDuringAMoveRequestTakesEffectWhenTheRequestReturns) {
    Play p;
    p.c.gimbal->answers({{.code = 0, .after = 300ms}});
    p.c.at(50ms, [cancel = p.cancel] { cancel.cancel(); });
    auto outcome = p.run(program_of({keyframe(10, {}, {}, 5), keyframe(20, {}, {}, 5)}));
    EXPECT_EQ(*outcome, Outcome::stopped(false));
    ASSERT_EQ(p.events.size(), 1u);  // the move was answered and reported, then the run stopped
    // Only the first keyframe's request went out: twice if a loaded machine made its answer
    // later than the wait for it, never the second keyframe's.
    const auto moves = p.absolutes();
    ASSERT_GE(moves.size(), 1u);
    for (const auto& m : moves) EXPECT_EQ(m.frame.payload, moves[0].frame.payload);
}

TEST(Player, RejectedMovesAreReportedAndTheProgramGoesOn) {
    Play p;
    p.c.gimbal->answers({}, Answer{.code = 3});
    auto outcome = p.run(program_of({keyframe(10, {}, {}, 0.1, 0.1), keyframe(20, {}, {}, 0.1)}));
    EXPECT_EQ(*outcome, Outcome::finished());
    const std::vector<Progress> expected{Moving{0, 2, 0.1, MoveAck::rejected(3)},
                                         Holding{0, 2, 0.1},
                                         Moving{1, 2, 0.1, MoveAck::rejected(3)}};
    EXPECT_EQ(p.events, expected);
}

TEST(Player, LossOfTheLinkEndsTheRunWithItsError) {
    for (const bool in_hold : {false, true}) {
        Play p;
        p.react = [&](const Progress& e) {
            if (std::holds_alternative<Holding>(e) == in_hold) p.c.shared->mark_gone();
        };
        auto outcome = p.run(
            program_of({keyframe(10, {}, {}, in_hold ? 0.1 : 20, 20), keyframe(20, {}, {}, 1)}));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), Error::disconnected());
        EXPECT_EQ(p.absolutes().size(), 1u);
    }
}

TEST(Player, AFailedMoveRequestEndsTheRunAtOnceWithoutAHold) {
    Play p;
    p.c.shared->latest().set(zarvo::Reading{{1, 2, 3}, Clock::now()});
    p.c.shared->mark_gone();
    auto outcome = p.run(program_of({keyframe(10, {}, {}, 1)}));
    EXPECT_EQ(outcome.error(), Error::disconnected());
    EXPECT_TRUE(p.events.empty());
    EXPECT_EQ(p.c.gimbal->write_calls(), 0u);
}

TEST(Player, AnInvalidProgramFailsBeforeAnythingIsSent) {
    struct Case {
        Program program;
        std::string message;
    } cases[] = {
        {program_of({}), "the program has no keyframes"},
        {program_of({keyframe(10, {}, {}, 1), keyframe({}, {}, {}, 1)}),
         "keyframe 2: sets no axis (give pan, tilt or roll)"},
    };
    for (const auto& k : cases) {
        Play p;
        auto outcome = p.run(k.program);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), Error::program({k.message}));
        EXPECT_TRUE(p.events.empty());
        EXPECT_EQ(p.c.gimbal->write_calls(), 0u);
    }
}

// An arrival hook that takes `busy`, or until the token fires; it records what it saw.
struct ArrivalProbe {
    std::chrono::milliseconds busy;
    zarvo::Cancel cancel;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> arrivals;  // (index, total)
    std::vector<std::size_t> events_before;  // progress events seen when each began
    std::vector<Clock::time_point> began, ended;
    std::size_t abandoned = 0;

    zarvo::player::OnArrival hook(const std::vector<Progress>& events) {
        return [this, &events](zarvo::player::Arrival a) -> asio::awaitable<void> {
            arrivals.emplace_back(a.index, a.total);
            events_before.push_back(events.size());
            began.push_back(Clock::now());
            struct Abandon {
                ArrivalProbe& probe;
                bool done = false;
                ~Abandon() {
                    if (!done) ++probe.abandoned;
                }
            } abandon{*this};
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, busy);
            co_await (timer.async_wait(asio::use_awaitable) || cancel.cancelled());
            abandon.done = true;
            ended.push_back(Clock::now());
        };
    }
};

TEST(PlayerArrival, RunsAtEachArrivalAndTheHoldLastsUntilItEndsAndAtLeastItsTime) {
    // Keyframe 1 holds longer than the hook takes, keyframe 2 shorter, keyframe 3 not at all.
    Play p;
    ArrivalProbe probe{.busy = 400ms, .cancel = p.cancel};
    p.on_arrival = probe.hook(p.events);
    const auto program = program_of({keyframe(10, {}, {}, 0.1, 1.0), keyframe(20, {}, {}, 0.1, 0.1),
                                     keyframe(30, {}, {}, 0.1)});
    auto outcome = p.run(program);
    EXPECT_EQ(*outcome, Outcome::finished());
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0, 3}, {1, 3}, {2, 3}};
    EXPECT_EQ(probe.arrivals, expected);
    // After the move (and the hold's start, when there is one) of its keyframe.
    EXPECT_EQ(probe.events_before, (std::vector<std::size_t>{2, 4, 5}));
    const auto moves = p.absolutes();
    ASSERT_EQ(moves.size(), 3u);
    ASSERT_EQ(probe.began.size(), 3u);
    EXPECT_GE(probe.began[0] - moves[0].at, 100ms);   // the move time first
    EXPECT_GE(moves[1].at - probe.began[0], 1000ms);  // the hold, longer than the hook
    EXPECT_GE(moves[2].at - probe.began[1], 400ms);   // the hook, longer than the hold
    EXPECT_GE(moves[2].at, probe.ended[1]);
    EXPECT_EQ(probe.abandoned, 0u);
}

TEST(PlayerArrival, CtrlCDuringTheHookStopsAsDuringAHold) {
    Play p;
    p.c.push_attitude(1, 2, 3);
    ArrivalProbe probe{.busy = 30s, .cancel = p.cancel};
    p.on_arrival = probe.hook(p.events);
    p.c.at(400ms, [cancel = p.cancel] { cancel.cancel(); });
    const auto start = Clock::now();
    auto outcome = p.run(program_of({keyframe(10, {}, {}, 0.1, 5), keyframe(20, {}, {}, 0.1)}));
    p.c.stop_pushing();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(*outcome, Outcome::stopped(false));
    EXPECT_EQ(probe.ended.size(), 1u);  // the hook ended on the token, not abandoned
    EXPECT_EQ(p.absolutes().size(), 1u);
}

TEST(PlayerArrival, LossOfTheLinkAbandonsTheHook) {
    Play p;
    ArrivalProbe probe{.busy = 30s, .cancel = p.cancel};
    p.on_arrival = probe.hook(p.events);
    p.c.at(400ms, [shared = p.c.shared] { shared->mark_gone(); });
    auto outcome = p.run(program_of({keyframe(10, {}, {}, 0.1), keyframe(20, {}, {}, 0.1)}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), Error::disconnected());
    EXPECT_EQ(probe.abandoned, 1u);
    EXPECT_EQ(p.absolutes().size(), 1u);
}

}  // namespace
