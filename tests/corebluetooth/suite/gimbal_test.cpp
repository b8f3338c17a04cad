// The backend with a peripheral that answers like the gimbal: telemetry pushes, an absolute move
// and its acknowledgement, a speed stream and its stop frames, all as DUML over FFF4 and FFF5.

#include "gimbal.hpp"

#include <regex>

#include "support.hpp"
#include "zarvo/gimbal.hpp"

namespace cbtest {
namespace {

namespace gimbal = zarvo::gimbal;

// The frames of the notification stream, reassembled, until `wanted` answers true for one (that
// one is returned) or `limit` passes.
template <class Wanted>
asio::awaitable<std::optional<zarvo::Frame>> frame_where(ble::Stream<ble::Notification>& stream,
                                                         zarvo::StreamDecoder& decoder,
                                                         Wanted wanted,
                                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return std::nullopt;
        auto item = co_await next(stream, left);
        if (!item) co_return std::nullopt;
        if (item->uuid != kFff4) continue;
        for (auto& frame : decoder.push(item->value))
            if (wanted(frame)) co_return frame;
    }
}

bool is_push(const zarvo::Frame& f) {
    return f.cmd_set == gimbal::kGimbalSet && f.cmd_id == gimbal::kAttitudePush;
}

using WithGimbal = World;

TEST_F(WithGimbal, TelemetryArrivesAsAttitudePushes) {
    Gimbal g(gimbal_spec(), {});
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        zarvo::StreamDecoder decoder;
        std::vector<zarvo::Frame> pushes;
        while (pushes.size() < 3) {
            auto push = co_await frame_where(*link->second, decoder, is_push, 3000ms);
            CO_ASSERT(push.has_value());
            pushes.push_back(*push);
        }
        for (auto& p : pushes) {
            EXPECT_EQ(p.sender, gimbal::kGimbal);
            EXPECT_EQ(p.receiver, gimbal::kTool);
        }
        // Their sequence numbers count up, as the gimbal sends them.
        EXPECT_LT(pushes[0].seq, pushes[1].seq);
        EXPECT_LT(pushes[1].seq, pushes[2].seq);
    });
}

struct MoveCase {
    const char* what;
    zarvo::sim::AckPolicy policy;
    std::optional<std::uint8_t> code;  // none: no acknowledgement comes
};

class MoveAcknowledgement : public World, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveAcknowledgement, ComesBackWithTheMovesSequenceNumber) {
    const auto c = GetParam();
    Gimbal g(gimbal_spec(), c.policy);
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        auto& p = *link->first.peripheral;
        const std::uint16_t seq = 0x2a17;
        const auto move = gimbal::absolute(seq, zarvo::Axes{30.0, std::nullopt, std::nullopt}, 0.3);
        CO_ASSERT((co_await p.write_without_response(kFff5Char, move.encode())).has_value());

        zarvo::StreamDecoder decoder;
        auto ack = co_await frame_where(
            *link->second, decoder,
            [&](const zarvo::Frame& f) {
                return (f.flags & gimbal::kResponse) && f.cmd_set == gimbal::kGimbalSet &&
                       f.cmd_id == gimbal::kAbsolute && f.seq == seq;
            },
            c.code ? 3000ms : 1000ms);
        if (!c.code) {
            EXPECT_FALSE(ack.has_value());
            co_return;
        }
        CO_ASSERT(ack.has_value());
        CO_ASSERT(!ack->payload.empty());
        EXPECT_EQ(ack->payload[0], *c.code);

        // The gimbal takes the move it accepted, and refuses to budge for one it rejected.
        co_await sleep(500ms);
        EXPECT_NEAR(g.attitude().pan, *c.code == 0 ? 30.0 : 0.0, 0.05);
        const auto received = g.received();
        CO_ASSERT(!received.empty());
        EXPECT_EQ(received.back(), move);
    });
}

INSTANTIATE_TEST_SUITE_P(Gimbal, MoveAcknowledgement,
                         ::testing::Values(MoveCase{"Accepted", {}, 0},
                                           MoveCase{"Rejected", {.code = 3}, 3},
                                           MoveCase{"NeverAnswered", {.never = true}, {}}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                             return std::string(info.param.what);
                         });

struct Queue {
    const char* what;
    int credits;
    bool announces_ready;
    std::chrono::milliseconds latency;  // before the device frees room for the next write
    bool fills;                         // the queue fills up during the stream
};

class SpeedStream : public World, public ::testing::WithParamInterface<Queue> {};

// Speed frames every 20 ms, then the 5 stop frames, as the speed command sends them. When the
// link's write queue fills up, the frames arrive late, never lost, and the trace says which
// writes had to wait.
TEST_P(SpeedStream, EveryFrameAndEveryStopFrameArrivesInOrder) {
    const auto c = GetParam();
    auto spec = gimbal_spec();
    spec.write_credits = c.credits;
    spec.announces_ready = c.announces_ready;
    spec.latency = c.latency;
    Gimbal g(spec, {});
    TraceLog trace;
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link(trace.options());
        CO_ASSERT(link.has_value());
        auto& p = *link->first.peripheral;
        std::uint16_t seq = 0xfff0;  // wraps during the stream
        std::vector<zarvo::Frame> sent;
        for (int tick = 0; tick < 15; ++tick) {
            sent.push_back(gimbal::speed(seq++, true, 20.0, 0.0, 0.0));
            CO_ASSERT(
                (co_await p.write_without_response(kFff5Char, sent.back().encode())).has_value());
            co_await sleep(20ms);
        }
        for (int i = 0; i < 5; ++i) {
            sent.push_back(gimbal::stop(seq++));
            CO_ASSERT(
                (co_await p.write_without_response(kFff5Char, sent.back().encode())).has_value());
            co_await sleep(20ms);
        }
        CO_ASSERT(co_await until([&] { return g.received().size() == sent.size(); }));
        EXPECT_EQ(g.received(), sent);
        EXPECT_EQ(g.device().dropped_writes(), 0u);

        // Driven, then held where the stop frames left it.
        const auto stopped = g.attitude();
        EXPECT_GT(stopped.pan, 1.0);
        co_await sleep(200ms);
        EXPECT_EQ(g.attitude().pan, stopped.pan);

        const auto lines = trace.lines();
        const std::regex waited(R"(tx waited \d+ ms for room in the link's write queue)");
        for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, waited)) << line;
        if (c.fills) EXPECT_FALSE(lines.empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Gimbal, SpeedStream,
                         ::testing::Values(Queue{"RoomyQueue", 4, true, 1ms, false},
                                           Queue{"QueueFillsUp", 1, true, 45ms, true},
                                           Queue{"QueueFillsUpSilently", 1, false, 45ms, true}),
                         [](const ::testing::TestParamInfo<Queue>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace cbtest
