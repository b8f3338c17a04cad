// Requests and motion over a connection: sends, sleeps, the speed stream and its stop
// sequence, acknowledged moves with their tries, holding in place.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "motion_fixture.hpp"
#include "zarvo/cancel.hpp"

namespace {

using namespace motion_test;
using zarvo::Error;
using zarvo::MoveAck;

// Turns a list of int literals into payload bytes, each truncated to 8 bits, so expected payloads
// can be written as 0xc8, 0xff and so on without casts.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Awaits the slot and reports only whether it delivered a frame; for a closed slot the test
// expects this to finish at once with false rather than hang.
asio::awaitable<bool> holds_a_frame(std::shared_ptr<zarvo::Shared::AckSlot> slot) {
    co_return (co_await slot->wait()).has_value();
}

// ---------------------------------------------------------------------------------------------
// send and sleep

TEST(MotionSend, WritesTheFrameOnlyWhileConnected) {
    Connection c;
    // One Connection serves both steps: each run restarts the context, so the second send sees the
    // state left by mark_gone.
    auto first = c.run(c.zarvo->send(zarvo::gimbal::stop(7)));
    EXPECT_TRUE(first.has_value());
    c.shared->mark_gone();
    auto second = c.run(c.zarvo->send(zarvo::gimbal::stop(8)));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Error::disconnected());
    // The refused send must not reach the peripheral at all, so exactly one frame is recorded and
    // it is the first stop, with sequence 7.
    ASSERT_EQ(c.gimbal->written().size(), 1u);
    EXPECT_EQ(c.gimbal->written()[0].frame, zarvo::gimbal::stop(7));
}

TEST(MotionSend, LibraryFailuresAreConverted) {
    Connection c;
    // A NotConnected failure from the library maps to the same error as a link marked gone, while
    // any other kind keeps its text behind a "Bluetooth: " prefix.
    c.gimbal->fail_writes_from(0, ble::Failure::of(ble::Failure::Kind::NotConnected));
    EXPECT_EQ(c.run(c.zarvo->send(zarvo::gimbal::stop(1))).error(), Error::disconnected());
    // A second Connection is needed because fail_writes_from applies to every later write of that
    // gimbal.
    Connection d;
    d.gimbal->fail_writes_from(0, ble::Failure::of(ble::Failure::Kind::Runtime, "radio"));
    EXPECT_EQ(d.run(d.zarvo->send(zarvo::gimbal::stop(1))).error().display(),
              "Bluetooth: Runtime Error: radio");
}

TEST(MotionSleep, EndsWithTimeCancelOrLossOfTheLink) {
    {
        Connection c;
        // Timing checks only bound one side: sleeping at least the asked time, and for the
        // cancelled cases returning well before the 30 s asked.
        const auto start = Clock::now();
        EXPECT_TRUE(c.run(c.zarvo->sleep(50ms, zarvo::Cancel{})).has_value());
        EXPECT_GE(Clock::now() - start, 50ms);
    }
    {
        Connection c;
        zarvo::Cancel cancel;
        // Cancelled before the call: sleep must check the token first and return cancelled without
        // waiting.
        cancel.cancel();
        const auto start = Clock::now();
        EXPECT_EQ(c.run(c.zarvo->sleep(30s, cancel)).error(), Error::cancelled());
        EXPECT_LT(Clock::now() - start, 10s);
    }
    {
        Connection c;
        zarvo::Cancel cancel;
        // The cancel fires from a pool thread while sleep waits on the test's thread, so it must
        // wake a waiting sleep, not only be seen at the start.
        c.at(50ms, [cancel] { cancel.cancel(); });
        EXPECT_EQ(c.run(c.zarvo->sleep(30s, cancel)).error(), Error::cancelled());
    }
    {
        Connection c;
        // Loss of the link during the wait ends the sleep as disconnected, not cancelled.
        c.at(50ms, [shared = c.shared] { shared->mark_gone(); });
        EXPECT_EQ(c.run(c.zarvo->sleep(30s, zarvo::Cancel{})).error(), Error::disconnected());
    }
    {
        Connection c;
        // A link already gone is reported before any waiting starts.
        c.shared->mark_gone();
        EXPECT_EQ(c.run(c.zarvo->sleep(30s, zarvo::Cancel{})).error(), Error::disconnected());
    }
}

// ---------------------------------------------------------------------------------------------
// drive and stop_speed

TEST(MotionDrive, RefusesBadRatesAndDurationsBeforeSendingAnything) {
    // Rates are checked before the duration: the last case has both a bad pan and a negative time
    // and expects the pan message. With tilt -5000 and roll NaN only tilt is named. The limit
    // 3276.7 is 32767 tenths.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        zarvo::Axes rates;
        double seconds;
        std::string message;
    } cases[] = {
        {{4000.0, {}, {}}, 1, "pan 4000 degrees per second is out of range (\u00b13276.7)"},
        {{10.0, -5000.0, nan}, 1, "tilt -5000 degrees per second is out of range (\u00b13276.7)"},
        {{10.0, {}, {}}, 0, "drive for a positive number of seconds, not 0"},
        {{10.0, {}, {}}, -0.0, "drive for a positive number of seconds, not -0"},
        {{10.0, {}, {}}, -1.5, "drive for a positive number of seconds, not -1.5"},
        {{10.0, {}, {}}, nan, "drive for a positive number of seconds, not NaN"},
        {{10.0, {}, {}}, inf, "drive for a positive number of seconds, not inf"},
        {{4000.0, {}, {}}, -1, "pan 4000 degrees per second is out of range (\u00b13276.7)"},
    };
    for (const auto& k : cases) {
        Connection c;
        // Each case gets a fresh Connection so write_calls counts only that case.
        auto r = c.run(c.zarvo->drive(k.rates, k.seconds, zarvo::Cancel{}));
        ASSERT_FALSE(r.has_value()) << k.message;
        EXPECT_EQ(r.error(), Error::invalid(k.message));
        // Validation failures must leave the gimbal untouched: not even a stop sequence is
        // written.
        EXPECT_EQ(c.gimbal->write_calls(), 0u) << k.message;
    }
}

TEST(MotionDrive, StreamsSpeedFramesThenFiveStops) {
    Connection c;
    const auto start = Clock::now();
    // Pan 20 and roll -5 degrees per second, tilt left out, for 0.3 s.
    auto r = c.run(c.zarvo->drive({20.0, {}, -5.0}, 0.3, zarvo::Cancel{}));
    ASSERT_TRUE(r.has_value());
    // The written list holds frames in the order the peripheral accepted them, each with the time
    // its write began.
    const auto all = c.gimbal->written();
    const auto speeds = only(all, is_speed);
    const auto stops = only(all, is_stop);
    // Nothing but speed and stop frames may be written during a drive.
    ASSERT_EQ(speeds.size() + stops.size(), all.size());
    // The first frame at once, then one per 20 ms tick before the deadline: 15 at most.
    ASSERT_GE(speeds.size(), 2u);
    EXPECT_LE(speeds.size(), 15u);
    EXPECT_LT(speeds.front().at - start, 200ms);
    EXPECT_LT(speeds.back().at - start, 300ms);
    // Pan 20 becomes 200 tenths, 0xc8 0x00 little-endian; roll -5 becomes -50, 0xce 0xff; tilt is
    // zero; the last byte is the on flag that is_speed checks.
    EXPECT_EQ(speeds[0].frame.payload, bytes({0xc8, 0, 0xce, 0xff, 0, 0, 0x80}));
    // Exactly five stops, after the last speed frame, each a plain 20 ms pause after the one
    // before, so never sooner.
    ASSERT_EQ(stops.size(), 5u);
    EXPECT_GE(stops.front().at, speeds.back().at);
    EXPECT_GE(stops.front().at - start, 300ms);
    // Starting at 0xFFFE, the sequence numbers checked below run 0xFFFE, 0xFFFF, 0x0000 and on, so
    // the wrap falls inside this drive.
    for (std::size_t i = 1; i < stops.size(); ++i) EXPECT_GE(stops[i].at - stops[i - 1].at, 20ms);
    // Every frame took its own sequence number, in order, across the 16-bit wrap.
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].frame.seq, static_cast<std::uint16_t>(Connection::kFirstSeq + i));
}

TEST(MotionDrive, SkipsTicksThatFallDueDuringASlowSendInsteadOfBursting) {
    Connection c;
    // The third write (index 2) stalls for 200 ms, about ten 20 ms periods.
    c.gimbal->stall_write(2, 200ms);
    // Over 0.6 s there are about 30 ticks after the first frame; with ten of them dropped the
    // count stays near 20, hence the 22 ceiling.
    auto r = c.run(c.zarvo->drive({10.0, {}, {}}, 0.6, zarvo::Cancel{}));
    ASSERT_TRUE(r.has_value());
    const auto speeds = only(c.gimbal->written(), is_speed);
    // About ten ticks fell due during the stalled write; they are dropped, not sent late.
    EXPECT_LE(speeds.size(), 22u);
    // On a grid whose missed ticks are skipped, any three frames span more than one period:
    // the second cannot come before the next tick after the first, nor the third before the
    // tick after that. A catch-up burst breaks this at once.
    for (std::size_t i = 2; i < speeds.size(); ++i)
        EXPECT_GT(speeds[i].at - speeds[i - 2].at, 20ms) << "frames " << i - 2 << " to " << i;
}

TEST(MotionDrive, ShorterThanOnePeriodSendsOneSpeedFrameAtMost) {
    Connection c;
    // 1 ms is far below the 20 ms period: at most the immediate first frame goes out, yet the full
    // five stops still follow.
    ASSERT_TRUE(c.run(c.zarvo->drive({10.0, {}, {}}, 0.001, zarvo::Cancel{})).has_value());
    const auto all = c.gimbal->written();
    EXPECT_LE(only(all, is_speed).size(), 1u);
    EXPECT_EQ(only(all, is_stop).size(), 5u);
}

TEST(MotionDrive, CtrlCEndsTheSpeedFramesAndStillStops) {
    Connection c;
    zarvo::Cancel cancel;
    // The cancel comes from a worker thread after 150 ms of a 30 s drive; the 20 s bound shows the
    // drive did not run its time.
    c.at(150ms, [cancel] { cancel.cancel(); });
    const auto start = Clock::now();
    auto r = c.run(c.zarvo->drive({10.0, {}, {}}, 30, cancel));
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(r.error(), Error::cancelled());
    const auto all = c.gimbal->written();
    const auto speeds = only(all, is_speed);
    EXPECT_GE(speeds.size(), 1u);
    // Exactly five frames follow the speed frames and every one of them is a stop, so no speed
    // frame slips in after the stop sequence begins.
    ASSERT_EQ(all.size(), speeds.size() + 5);
    for (std::size_t i = speeds.size(); i < all.size(); ++i) EXPECT_TRUE(is_stop(all[i].frame));
}

TEST(MotionDrive, AlreadyCancelledSendsNoSpeedFrameButStops) {
    Connection c;
    zarvo::Cancel cancel;
    // Cancelled before the call: no speed frame is sent, but the stops still are, unlike the rate
    // checks, which send nothing.
    cancel.cancel();
    EXPECT_EQ(c.run(c.zarvo->drive({10.0, {}, {}}, 5, cancel)).error(), Error::cancelled());
    const auto all = c.gimbal->written();
    EXPECT_EQ(only(all, is_speed).size(), 0u);
    EXPECT_EQ(only(all, is_stop).size(), 5u);
}

// Live rates: each tick asks for the rates of its frame, so a change shows in the next frame;
// no rates end the stream with the stop frames; rates out of range end it as an error.
TEST(MotionStream, EachTickSendsTheRatesOfThatMomentUntilThereAreNone) {
    Connection c;
    int ticks = 0;
    // The callback counts its own calls: ticks 1 to 4 ask pan 20, 5 to 8 pan -10, and the ninth
    // returns nothing, ending the stream.
    zarvo::RatesAtTick rates = [&](Clock::time_point) -> std::optional<zarvo::Axes> {
        ++ticks;
        if (ticks > 8) return std::nullopt;
        return ticks <= 4 ? zarvo::Axes{20.0, {}, {}} : zarvo::Axes{-10.0, {}, {}};
    };
    const auto start = Clock::now();
    // Each call of rates yields one frame, so 8 speed frames plus 5 stops make the 13 frames
    // checked at the end.
    ASSERT_TRUE(c.run(c.zarvo->stream(std::move(rates), zarvo::Cancel{})).has_value());
    const auto all = c.gimbal->written();
    const auto speeds = only(all, is_speed);
    ASSERT_EQ(speeds.size(), 8u);
    EXPECT_LT(speeds.front().at - start, 100ms);  // the first at once, not a period later
    // Pan 20 is 200 tenths, 0xc8 0x00; pan -10 is -100 tenths, 0xFF9C, written low byte first as
    // 0x9c 0xff.
    for (std::size_t i = 0; i < speeds.size(); ++i)
        EXPECT_EQ(speeds[i].frame.payload,
                  i < 4 ? bytes({0xc8, 0, 0, 0, 0, 0, 0x80}) : bytes({0x9c, 0xff, 0, 0, 0, 0, 0x80}))
            << i;
    for (std::size_t i = 2; i < speeds.size(); ++i)
        EXPECT_GT(speeds[i].at - speeds[i - 2].at, 20ms) << "frames " << i - 2 << " to " << i;
    EXPECT_EQ(only(all, is_stop).size(), 5u);
    EXPECT_EQ(all.size(), 13u);
}

TEST(MotionStream, RatesOutOfRangeOrACancelEndItWithTheStops) {
    {
        Connection c;
        int ticks = 0;
        zarvo::RatesAtTick rates = [&](Clock::time_point) -> std::optional<zarvo::Axes> {
            // The first two ticks give a valid pan, the third asks tilt 5000, which is out of
            // range and ends the stream after two speed frames.
            return ++ticks < 3 ? zarvo::Axes{10.0, {}, {}} : zarvo::Axes{{}, 5000.0, {}};
        };
        auto r = c.run(c.zarvo->stream(std::move(rates), zarvo::Cancel{}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  Error::invalid("tilt 5000 degrees per second is out of range (\u00b13276.7)"));
        EXPECT_EQ(only(c.gimbal->written(), is_speed).size(), 2u);
        // An invalid rate in mid-stream still sends the five stops, unlike the checks of drive
        // before anything is sent.
        EXPECT_EQ(only(c.gimbal->written(), is_stop).size(), 5u);
    }
    {
        Connection c;
        zarvo::Cancel cancel;
        // Rates never run out here; only the cancel after 150 ms ends the stream, and the last
        // frame written must be a stop.
        c.at(150ms, [cancel] { cancel.cancel(); });
        zarvo::RatesAtTick rates = [](Clock::time_point) -> std::optional<zarvo::Axes> {
            return zarvo::Axes{10.0, {}, {}};
        };
        EXPECT_EQ(c.run(c.zarvo->stream(std::move(rates), cancel)).error(), Error::cancelled());
        const auto all = c.gimbal->written();
        EXPECT_GE(only(all, is_speed).size(), 2u);
        EXPECT_EQ(only(all, is_stop).size(), 5u);
        EXPECT_TRUE(is_stop(all.back().frame));
    }
}

TEST(MotionDrive, LossOfTheLinkEndsItAndTheStopsEndAtTheFirstFailedSend) {
    Connection c;
    // mark_gone at 100 ms: the drive ends as disconnected, and since sends on a gone link are
    // refused, no stop frame gets written at all.
    c.at(100ms, [shared = c.shared] { shared->mark_gone(); });
    const auto start = Clock::now();
    EXPECT_EQ(c.run(c.zarvo->drive({10.0, {}, {}}, 30, zarvo::Cancel{})).error(),
              Error::disconnected());
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(only(c.gimbal->written(), is_stop).size(), 0u);
}

TEST(MotionDrive, AFailedSendBecomesTheOutcomeAndStopsAreTriedOnce) {
    Connection c;
    // Writes 0 to 2 succeed and every write from index 3 on fails, stops included.
    c.gimbal->fail_writes_from(3, ble::Failure::of(ble::Failure::Kind::Runtime, "radio"));
    auto r = c.run(c.zarvo->drive({10.0, {}, {}}, 30, zarvo::Cancel{}));
    EXPECT_EQ(r.error(), Error::ble("Runtime Error: radio"));
    // Only the three successful speed frames are recorded; failed writes are counted in
    // write_calls but not kept.
    EXPECT_EQ(c.gimbal->written().size(), 3u);
    EXPECT_EQ(c.gimbal->write_calls(), 5u);  // 4th speed frame, then one stop attempt
}

TEST(MotionStopSpeed, OnALostLinkSendsNothingAndReturnsAtOnce) {
    Connection c;
    c.shared->mark_gone();
    const auto start = Clock::now();
    EXPECT_EQ(c.run(c.zarvo->stop_speed()).error(), Error::disconnected());
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(c.gimbal->write_calls(), 0u);
}

// A stream that ran its time but whose stop frames did not all go out may have left the gimbal
// turning: that is the stream's outcome, not a success.
TEST(MotionDrive, StopFramesThatCannotBeSentMakeTheStreamFail) {
    Connection c;
    // Only stop frames count toward this index: stops 0 and 1 go out, stop 2 fails, and the
    // drive's result becomes that failure.
    c.gimbal->fail_stops_from(2, ble::Failure::of(ble::Failure::Kind::Runtime, "radio"));
    auto r = c.run(c.zarvo->drive({10.0, {}, {}}, 0.1, zarvo::Cancel{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::ble("Runtime Error: radio"));
    EXPECT_EQ(only(c.gimbal->written(), is_stop).size(), 2u);  // the stops end at the first failure
}

// ---------------------------------------------------------------------------------------------
// move_to

TEST(MotionMoveTo, RefusesWhatTheGimbalCannotDoBeforeSendingAnything) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        zarvo::Axes angles;
        double seconds;
        std::string message;
    } cases[] = {
        {{}, 2, "give at least one of pan, tilt and roll"},
        {{}, 100, "give at least one of pan, tilt and roll"},
        {{4000.0, {}, {}}, 2, "pan 4000 degrees is out of range (\u00b13276.7)"},
        {{{}, {}, nan}, 2, "roll NaN degrees is out of range (\u00b13276.7)"},
        {{{}, 10.0, {}}, 0.09, "a move takes 0.1 to 25.5 seconds, not 0.09"},
        {{{}, 10.0, {}}, 25.51, "a move takes 0.1 to 25.5 seconds, not 25.51"},
        {{{}, 10.0, {}}, nan, "a move takes 0.1 to 25.5 seconds, not NaN"},
    };
    // The time limits match one byte of tenths: 0.1 s is 1 and 25.5 s is 255.
    for (const auto& k : cases) {
        Connection c;
        auto r = c.run(c.zarvo->move_to(k.angles, k.seconds));
        ASSERT_FALSE(r.has_value()) << k.message;
        EXPECT_EQ(r.error(), Error::invalid(k.message));
        EXPECT_EQ(c.gimbal->write_calls(), 0u);
        // No acknowledgement slot may be left registered after a refused move.
        EXPECT_EQ(c.pending_acks(), 0u);
    }
}

TEST(MotionMoveTo, ReadsTheResultCodeOfTheAcknowledgement) {
    struct Case {
        Answer answer;
        MoveAck expected;
    } cases[] = {
        {{.code = 0}, MoveAck::accepted()},
        {{.code = 3}, MoveAck::rejected(3)},
        {{.code = 255}, MoveAck::rejected(255)},
        {{.code = 9, .empty_payload = true}, MoveAck::accepted()},
    };
    for (const auto& k : cases) {
        Connection c;
        // Only the first absolute move is scripted; the test expects a single write, so move_to
        // does not retry once any answer arrives.
        c.gimbal->answers({k.answer});
        // Move tilt to -30 over 1 s; the expected frame is built with the first sequence number,
        // so the move took the connection's first number.
        auto r = c.run(c.zarvo->move_to({{}, -30.0, {}}, 1));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, k.expected);
        const auto all = c.gimbal->written();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].frame, zarvo::gimbal::absolute(Connection::kFirstSeq, {{}, -30.0, {}}, 1));
        EXPECT_EQ(all[0].frame.payload[6], 0x07);  // only the tilt moves
        EXPECT_EQ(c.pending_acks(), 0u);
    }
}

TEST(MotionMoveTo, NeverAnsweredMeansThreeTriesWithTheirOwnNumbers) {
    Connection c;
    // No move is ever answered, so move_to runs out of tries and returns unconfirmed, not an
    // error.
    c.gimbal->answers({}, Answer{.code = std::nullopt});
    auto r = c.run(c.zarvo->move_to({45.0, -10.0, {}}, 2));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, MoveAck::unconfirmed());
    const auto all = c.gimbal->written();
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].frame.seq, static_cast<std::uint16_t>(Connection::kFirstSeq + i));
        EXPECT_TRUE(is_absolute(all[i].frame));
    }
    for (std::size_t i = 1; i < 3; ++i) {
        // Each retry waits at least 800 ms for its answer before sending again, and the whole of
        // it stays under 5 s.
        EXPECT_GE(all[i].at - all[i - 1].at, 800ms);
        EXPECT_LT(all[i].at - all[i - 1].at, 5s);
    }
    EXPECT_EQ(c.pending_acks(), 0u);
}

TEST(MotionMoveTo, AnAnswerToAnEarlierTryIsDroppedAndTheLaterTryWaitsForItsOwn) {
    Connection c;
    // The first answer arrives 1100 ms after the first try, which is after the second try was
    // sent; it carries the first try's number, so it is dropped and the second try's code 5 answer
    // decides.
    c.gimbal->answers({{.code = 0, .after = 1100ms}, {.code = 5, .after = 50ms}});
    auto r = c.run(c.zarvo->move_to({45.0, {}, {}}, 2));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, MoveAck::rejected(5));
    EXPECT_EQ(c.gimbal->written().size(), 2u);
    EXPECT_EQ(c.pending_acks(), 0u);
}

TEST(MotionMoveTo, AcceptedOnTheSecondTry) {
    Connection c;
    // The first try goes unanswered; the second gets code 0, so two writes and an accepted result.
    c.gimbal->answers({{.code = std::nullopt}, {.code = 0}});
    auto r = c.run(c.zarvo->move_to({45.0, {}, {}}, 2));
    EXPECT_EQ(*r, MoveAck::accepted());
    EXPECT_EQ(c.gimbal->written().size(), 2u);
}

TEST(MotionMoveTo, LossOfTheLinkDuringTheWaitEndsItWithoutMoreTries) {
    Connection c;
    c.gimbal->answers({}, Answer{.code = std::nullopt});
    // The link is lost 100 ms into the first wait, well before a retry would be due, so exactly
    // one write is made.
    c.at(100ms, [shared = c.shared] { shared->mark_gone(); });
    auto r = c.run(c.zarvo->move_to({45.0, {}, {}}, 2));
    EXPECT_EQ(r.error(), Error::disconnected());
    EXPECT_EQ(c.gimbal->written().size(), 1u);
    EXPECT_EQ(c.pending_acks(), 0u);
}

TEST(MotionMoveTo, AFailedSendWithdrawsTheEntry) {
    Connection c;
    // The very first write fails: the error is returned at once, and the slot made for that
    // sequence number is removed.
    c.gimbal->fail_writes_from(0, ble::Failure::of(ble::Failure::Kind::Runtime, "radio"));
    auto r = c.run(c.zarvo->move_to({45.0, {}, {}}, 2));
    EXPECT_EQ(r.error(), Error::ble("Runtime Error: radio"));
    EXPECT_EQ(c.gimbal->write_calls(), 1u);
    EXPECT_EQ(c.pending_acks(), 0u);
}

TEST(MotionMoveTo, AnEntryLeftUnderTheSameNumberIsReplacedAndClosed) {
    Connection c;
    // A slot planted under the first sequence number stands for one left behind by earlier work;
    // move_to must take the number over and close the old slot.
    auto stale = std::make_shared<zarvo::Shared::AckSlot>();
    (*c.shared->acks())[Connection::kFirstSeq] = stale;
    auto r = c.run(c.zarvo->move_to({45.0, {}, {}}, 2));
    EXPECT_EQ(*r, MoveAck::accepted());
    // The default script answers code 0, so the move is accepted while the stale slot yields
    // nothing.
    EXPECT_FALSE(c.run(holds_a_frame(stale)));  // closed: answers at once, with nothing
    EXPECT_EQ(c.pending_acks(), 0u);
}

// ---------------------------------------------------------------------------------------------
// hold_here

TEST(MotionHoldHere, HoldsOnlyAtAFreshAttitude) {
    {
        Connection c;  // nothing pushed yet
        // With no attitude ever pushed there is nothing to hold at, so no write is attempted and
        // false is returned.
        EXPECT_FALSE(c.run(c.zarvo->hold_here()));
        EXPECT_EQ(c.gimbal->write_calls(), 0u);
    }
    {
        Connection c;
        // A reading 600 ms old counts as stale: hold_here refuses it without writing.
        c.shared->latest().set(zarvo::Reading{{1, 2, 3}, Clock::now() - 600ms});
        EXPECT_FALSE(c.run(c.zarvo->hold_here()));
        EXPECT_EQ(c.gimbal->write_calls(), 0u);
    }
    {
        Connection c;
        // The gimbal rejects the hold with code 4, yet hold_here reports true because the frame
        // was sent.
        c.gimbal->answers({{.code = 4}});
        c.shared->latest().set(zarvo::Reading{{12.3, -4.5, 0.5}, Clock::now()});
        EXPECT_TRUE(c.run(c.zarvo->hold_here()));  // a rejected hold was still sent
        const auto all = c.gimbal->written();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].frame,
                  zarvo::gimbal::absolute(Connection::kFirstSeq, {12.3, -4.5, 0.5}, 0.1));
        EXPECT_EQ(all[0].frame.payload[6], 0x01);
        EXPECT_EQ(all[0].frame.payload[7], 1);
    }
    {
        Connection c;
        c.gimbal->fail_writes_from(0, ble::Failure::of(ble::Failure::Kind::NotConnected));
        c.shared->latest().set(zarvo::Reading{{1, 2, 3}, Clock::now()});
        // A fresh attitude is not enough: when the write itself fails, hold_here returns false.
        EXPECT_FALSE(c.run(c.zarvo->hold_here()));
    }
}

}  // namespace
