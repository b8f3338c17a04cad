/*
 * Tests Shared, the state held by one connection, directly without any BLE. handle counts each
 * incoming frame and traces it, then sorts it: a 04/05 push with at least six payload bytes
 * replaces the latest attitude reading, and a 04/14 response whose seq has an entry in acks is
 * moved into that entry's AckSlot and removes the entry. latest() can be watched for readings.
 * next_seq hands out wrapping sequence numbers, and mark_gone ends the connection state once.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "../../core/src/link_state.hpp"
#include "link_test_support.hpp"
#include "zarvo/duml.hpp"
#include "zarvo/link.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::Attitude;
using zarvo::Frame;
using zarvo::Shared;

// Builds a frame from 0x04 to 0x02 with the given flags, command set and id, seq and payload.
Frame frame(std::uint8_t flags, std::uint8_t set, std::uint8_t id, std::uint16_t seq,
            std::vector<std::uint8_t> payload) {
    Frame f;
    f.sender = 0x04;
    f.receiver = 0x02;
    f.seq = seq;
    f.flags = flags;
    f.cmd_set = set;
    f.cmd_id = id;
    f.payload = std::move(payload);
    return f;
}

// A 04/05 push under seq 1. Its payload is tilt, roll and pan as little-endian int16 tenths.
Frame push(std::vector<std::uint8_t> payload, std::uint8_t flags = 0x00) {
    return frame(flags, 0x04, 0x05, 1, std::move(payload));
}

// One frame handed to a fresh connection state that has a request waiting under seq 7.
TEST(Dispatch, SortsEachFrameIntoAttitudeAcknowledgementOrNothing) {
    // Only payload bytes 0 to 5 matter for a push, and the flags do not matter. Five bytes leave
    // no reading. Only cmd 04/14 with flag bit 0x80 set (0x80 or 0xC0) and a waited-for seq is
    // delivered. At the limits, 00 80 gives tilt -32768/10 = -3276.8, FF 7F gives roll 3276.7, and
    // 01 00 gives pan 0.1.
    struct Case {
        const char* what;
        Frame frame;
        std::optional<Attitude> attitude;  // the reading afterwards
        bool delivered;                    // the waiting request got the frame
    } cases[] = {
        {"push", push({0x0A, 0x00, 0xF6, 0xFF, 0x84, 0x03}), Attitude{90.0, 1.0, -1.0}, false},
        {"push at the field limits", push({0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00}),
         Attitude{0.1, -3276.8, 3276.7}, false},
        {"push with flags 0x80", push({0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x80),
         Attitude{0.0, 1.0, 0.0}, false},
        {"push with bytes beyond the sixth", push({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0xFF, 0xFF}),
         Attitude{0.3, 0.1, 0.2}, false},
        {"short push", push({0x0A, 0x00, 0xF6, 0xFF, 0x84}), std::nullopt, false},
        {"acknowledgement", frame(0x80, 0x04, 0x14, 7, {0x00}), std::nullopt, true},
        {"acknowledgement with more flag bits", frame(0xC0, 0x04, 0x14, 7, {}), std::nullopt, true},
        {"acknowledgement nobody waits for", frame(0x80, 0x04, 0x14, 8, {0x00}), std::nullopt,
         false},
        {"04/14 without the response bit", frame(0x40, 0x04, 0x14, 7, {0x00}), std::nullopt, false},
        {"other response with the waiting seq", frame(0x80, 0x04, 0x0C, 7, {0x00}), std::nullopt,
         false},
        {"00/14 response with the waiting seq", frame(0x80, 0x00, 0x14, 7, {0x00}), std::nullopt,
         false},
    };
    for (auto& c : cases) {
        // A fresh state for each case, with a request waiting under seq 7.
        Shared shared(100);
        auto slot = std::make_shared<Shared::AckSlot>();
        shared.acks()->emplace(7, slot);
        const Frame sent = c.frame;
        shared.handle(std::move(c.frame));

        // Every frame is counted, even one that is sorted into nothing.
        EXPECT_EQ(shared.received(), 1u) << c.what;
        auto reading = shared.latest().get();
        ASSERT_EQ(reading.has_value(), c.attitude.has_value()) << c.what;
        if (reading) {
            EXPECT_DOUBLE_EQ(reading->attitude.pan, c.attitude->pan) << c.what;
            EXPECT_DOUBLE_EQ(reading->attitude.tilt, c.attitude->tilt) << c.what;
            EXPECT_DOUBLE_EQ(reading->attitude.roll, c.attitude->roll) << c.what;
        }
        // A delivered acknowledgement takes its entry with it; otherwise the entry stays.
        EXPECT_EQ(shared.acks()->count(7), c.delivered ? 0u : 1u) << c.what;
        // AckSlot::set returns false when the slot already holds a frame, so it succeeds here only
        // when nothing was delivered.
        EXPECT_EQ(slot->set(Frame{}), !c.delivered) << c.what;  // false: it already holds one
    }
}

TEST(Dispatch, AnAcknowledgementIsDeliveredOnceAndTheWholeFrameMovesIntoTheSlot) {
    link_test::Runner runner;
    Shared shared(100);
    auto slot = std::make_shared<Shared::AckSlot>();
    shared.acks()->emplace(0x1234, slot);
    const Frame ack = frame(0x80, 0x04, 0x14, 0x1234, {0x03, 0x09});
    shared.handle(ack);
    // The entry left with the first acknowledgement, so this repeat finds nobody and the slot
    // keeps the first frame.
    shared.handle(frame(0x80, 0x04, 0x14, 0x1234, {0x00}));  // repeated: nobody waits now
    EXPECT_EQ(shared.received(), 2u);
    auto got = runner.run(slot->wait());
    ASSERT_TRUE(got);
    // The whole frame, payload 03 09 included, is what the waiter gets.
    EXPECT_EQ(*got, ack);

    // A waiter that gave up closed its slot: the frame is dropped with it.
    auto closed = std::make_shared<Shared::AckSlot>();
    // A slot closed before its acknowledgement arrives: handle still removes the entry, and the
    // frame is dropped instead of stored.
    closed->close();
    shared.acks()->emplace(9, closed);
    shared.handle(frame(0x80, 0x04, 0x14, 9, {0x00}));
    EXPECT_TRUE(shared.acks()->empty());
    // wait on the closed slot gives nothing.
    EXPECT_FALSE(runner.run(closed->wait()));
}

TEST(Dispatch, TracesEveryFrameBeforeSortingItAndWritesNothingWithoutATrace) {
    link_test::TraceLines trace;
    Shared quiet(0), traced(0, trace.sink());
    // A one-byte push sets no reading, yet it is still traced, because tracing comes before
    // sorting.
    const Frame short_push = push({0x01});
    testing::internal::CaptureStderr();
    quiet.handle(short_push);
    traced.handle(short_push);
    traced.handle(frame(0x80, 0x04, 0x14, 7, {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // rx lines carry the decoded fields only, without the raw bytes part that tx lines add.
    EXPECT_EQ(trace.text(),
              "rx 04->02 seq     1 flags 00 cmd 04/05 [01]\n"
              "rx 04->02 seq     7 flags 80 cmd 04/14 []\n");
}

TEST(Dispatch, EveryPushReplacesTheReadingAndWakesWatchersEvenWithEqualAngles) {
    link_test::Runner runner;
    Shared shared(0);
    // The subscription is taken before any push, so the first push already counts as a change.
    auto watcher = shared.latest().subscribe();
    const std::vector<std::uint8_t> same = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x00};

    shared.handle(push(same));
    EXPECT_TRUE(runner.run(watcher.changed()));
    const auto first = watcher.borrow_and_update();
    // Angles equal to the previous push's still wake the watcher, and the time stamp never goes
    // backwards.
    shared.handle(push(same));
    EXPECT_TRUE(runner.run(watcher.changed()));
    const auto second = watcher.borrow_and_update();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->attitude, second->attitude);
    EXPECT_GE(second->at, first->at);

    // A burst is coalesced: the watcher sees only the newest reading.
    for (std::uint8_t i = 1; i <= 5; ++i) shared.handle(push({i, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Five pushes before the watcher looks produce a single change. The reading is the fifth push,
    // raw tilt 5, so 0.5.
    EXPECT_TRUE(runner.run(watcher.changed()));
    EXPECT_DOUBLE_EQ(watcher.borrow_and_update()->attitude.tilt, 0.5);

    // A watcher waiting on this thread is woken by a push from another thread.
    std::thread reader([&] {
        // Pushes from another thread, after the main thread is already waiting.
        std::this_thread::sleep_for(50ms);
        shared.handle(push({0x00, 0x00, 0x00, 0x00, 0x64, 0x00}));
    });
    EXPECT_TRUE(runner.run(watcher.changed()));
    reader.join();
    // Pan bytes 64 00 are 100, so the reading is 10.0.
    EXPECT_DOUBLE_EQ(watcher.borrow_and_update()->attitude.pan, 10.0);
}

TEST(Shared, SequenceNumbersAreConsecutiveAndWrap) {
    // next_seq returns the current number and then steps it, wrapping 65535 back to 0.
    Shared shared(65534);
    EXPECT_EQ(shared.next_seq(), 65534);
    EXPECT_EQ(shared.next_seq(), 65535);
    EXPECT_EQ(shared.next_seq(), 0);
    EXPECT_EQ(shared.next_seq(), 1);
}

TEST(Shared, MarkGoneClearsConnectedAndFiresGoneOnce) {
    Shared shared(0);
    EXPECT_TRUE(shared.connected());
    EXPECT_FALSE(shared.gone().is_cancelled());
    // A second mark_gone changes nothing further.
    shared.mark_gone();
    shared.mark_gone();
    EXPECT_FALSE(shared.connected());
    EXPECT_TRUE(shared.gone().is_cancelled());
}

TEST(Shared, SequenceSeedMixesClockNanosecondsWithTheProcessId) {
    // XOR with the process id again recovers the clock part of the seed, which must be a
    // nanosecond count below one second.
    const std::uint32_t nanos = zarvo::rand_seq() ^ static_cast<std::uint32_t>(::getpid());
    EXPECT_LT(nanos, 1'000'000'000u);
}

}  // namespace
