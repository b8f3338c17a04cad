/*
 * Drives visca::Camera, which answers VISCA requests from a controller by calling a gimbal, here a
 * fake that records every call. Each request is hex text, parsed into a message and handled. The
 * outcome holds replies to send now and, for a command that takes time, a later completion with a
 * socket, a token and a delay; that socket and token must be passed back to complete. The tests
 * cover reply bytes, speed codes, position moves and their timing, the two-command pending limit,
 * cancel, refusal without the lease or a connected gimbal, and preset recall timing.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "serve/visca_camera.hpp"

namespace {

namespace visca = vizizaru::serve::visca;
using visca::Bytes;
using vizizaru::serve::ClientId;

// Reads whitespace-separated hex words, such as 81 09 04 00 FF, into bytes; a one-digit word such
// as 2 gives 02.
Bytes hex(const std::string& text) {
    std::istringstream in(text);
    Bytes out;
    std::string word;
    while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

// Writes bytes back as upper-case two-digit hex separated by single spaces, the form the expected
// answers use.
std::string text(const Bytes& bytes) {
    std::string out;
    static const char* digits = "0123456789ABCDEF";
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The server as the camera sees it: a lease that one other client may hold, and a record of
// what was asked.
struct FakeGimbal final : visca::Gimbal {
    bool is_connected = true;
    // The attitude the gimbal reports.
    std::optional<zarvo::Attitude> at = zarvo::Attitude{};
    // The client that holds the lease; empty when the lease is free.
    std::optional<ClientId> pilot;
    std::map<int, zarvo::Attitude> presets;
    // One line for each call, in call order.
    std::vector<std::string> asked;

    bool connected() const override { return is_connected; }
    std::optional<zarvo::Attitude> attitude() const override { return at; }
    // Grants the lease when it is free, then reports whether who holds it; the holder keeps it and
    // anyone else is refused.
    bool claim(ClientId who) override {
        if (!pilot) pilot = who;
        return pilot == who;
    }
    bool holds(ClientId who) const override { return pilot == who; }
    bool halted = false;  // a stop came: rates start nothing until a zero drive
    // Records -999 for an absent pan or tilt and, for roll, only whether it was given. A drive
    // whose pan and tilt are zero or absent clears halted, and a drive succeeds only while not
    // halted.
    bool drive(ClientId who, const zarvo::Axes& r) override {
        asked.push_back(fmt::format("drive {} {} {} {}", who, r.pan.value_or(-999),
                                    r.tilt.value_or(-999), r.roll ? "roll" : "-"));
        const bool zero = r.pan.value_or(0) == 0 && r.tilt.value_or(0) == 0;
        if (zero) halted = false;
        return !halted;
    }
    void halt(ClientId who) override { asked.push_back(fmt::format("halt {}", who)); }
    // Records a session line, marked move when it moves the gimbal.
    void line(ClientId who, std::string t, bool moves) override {
        asked.push_back(fmt::format("{} {} {}", moves ? "move" : "line", who, t));
    }
    // An unknown preset number has no attitude.
    std::optional<zarvo::Attitude> preset(int number) const override {
        auto found = presets.find(number);
        if (found == presets.end()) return std::nullopt;
        return found->second;
    }
};

struct ViscaCamera : ::testing::Test {
    FakeGimbal gimbal;
    // The first two settings are the 51.2 units per degree and the 100 °/s top speed that the
    // cases below rely on; controller 7 is the id the fake records.
    visca::Camera camera{visca::Settings{51.2, 100, std::nullopt, std::chrono::seconds(3)}, gimbal};
    visca::Controller controller{7, {}};

    // Parses the hex and hands the message to the camera for this one controller, whose pending
    // commands carry over from call to call.
    visca::Outcome ask(const std::string& bytes) {
        auto request = visca::parse_message(hex(bytes));
        EXPECT_TRUE(request) << bytes;
        return camera.handle(controller, *request);
    }
    // Joins the replies to send now with " | ", so a case compares them in order as one string.
    static std::string now(const visca::Outcome& o) {
        std::string out;
        for (const auto& b : o.now) out += (out.empty() ? "" : " | ") + text(b);
        return out;
    }
};

TEST_F(ViscaCamera, AnswersEachRequestByteForByte) {
    gimbal.at = zarvo::Attitude{-170, 10, 3};
    // The expected rates come from speed_of itself, so these cases check which speed code is
    // applied, and show tilt down as a negative rate.
    const std::string top_drive = fmt::format("drive 7 -100 {} -", visca::speed_of(0x14, 100));
    const std::string tilt_down = fmt::format("drive 7 0 {} -", -visca::speed_of(0x0A, 100));
    struct Case {
        const char* request;
        const char* answers;  // now, in order
        bool later;           // a completion to come
        const char* asked;    // what the gimbal was asked, "" for nothing
    };
    // Requests answered with a single reply ask nothing of the gimbal. Commands that finish at
    // once get two replies now, and a move that takes time gets one reply now and a completion
    // later.
    const Case cases[] = {
        {"81 09 06 12 FF", "90 50 0D 0E 00 00 00 02 00 00 FF", false, ""},
        {"81 09 06 11 FF", "90 50 18 14 FF", false, ""},
        {"81 09 04 00 FF", "90 50 02 FF", false, ""},
        {"81 09 04 47 FF", "90 50 00 00 00 00 FF", false, ""},
        {"81 09 04 48 FF", "90 50 00 00 00 00 FF", false, ""},
        {"81 09 04 38 FF", "90 50 03 FF", false, ""},
        {"81 09 04 39 FF", "90 50 00 FF", false, ""},
        {"81 09 00 02 FF", "90 50 5A 56 53 43 00 10 02 FF", false, ""},
        {"81 01 00 01 FF", "90 50 FF", false, ""},
        {"81 01 04 00 02 FF", "90 41 FF | 90 51 FF", false, ""},
        {"81 01 04 07 02 FF", "90 41 FF | 90 51 FF", false, ""},
        {"81 01 04 47 00 00 00 00 FF", "90 41 FF | 90 51 FF", false, ""},
        {"81 01 04 08 00 FF", "90 41 FF | 90 51 FF", false, ""},
        {"81 01 06 01 03 09 FF", "90 41 FF | 90 51 FF", false, ""},  // a preset's speed
        {"81 01 06 01 18 14 01 01 FF", "90 41 FF | 90 51 FF", false, top_drive.c_str()},
        {"81 01 06 01 00 0A 03 02 FF", "90 41 FF | 90 51 FF", false, tilt_down.c_str()},
        {"81 01 06 01 00 00 03 03 FF", "90 41 FF | 90 51 FF", false, "drive 7 0 0 roll"},
        {"81 01 04 3F 01 05 FF", "90 41 FF | 90 51 FF", false, "line 7 preset set 5"},
        {"81 01 04 3F 00 05 FF", "90 41 FF | 90 51 FF", false, "line 7 preset delete 5"},
        {"81 21 FF", "90 41 FF | 90 51 FF", false, "halt 7"},  // nothing pending
        {"81 01 06 02 18 14 00 00 00 00 00 00 00 00 FF", "90 41 FF", true,
         "move 7 move --pan 0 --tilt 0 --seconds 1.7"},
        {"81 01 06 04 FF", "90 41 FF", true, "move 7 move --pan 0 --tilt 0 --roll 0 --seconds 2.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        gimbal.asked.clear();
        // Clearing the record and the pending commands starts each case fresh; otherwise earlier
        // moves would fill both sockets and change the replies.
        controller.pending = {};
        const auto o = ask(c.request);
        EXPECT_EQ(now(o), c.answers);
        EXPECT_EQ(o.later.has_value(), c.later);
        // Only the first call to the gimbal is compared.
        const std::string asked = gimbal.asked.empty() ? "" : gimbal.asked.front();
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(ViscaCamera, SpeedCodesRiseToTheTopAndTiltStopsAtItsOwn) {
    // Speed rises from 0 at code 0 to the given top speed at code 18h, for example 1.1 °/s at code
    // 1 and 22.8 at code 8, and the loop checks that each code is faster than the one below it.
    EXPECT_EQ(visca::speed_of(0, 100), 0);
    EXPECT_NEAR(visca::speed_of(1, 100), 1.1, 1e-9);
    EXPECT_NEAR(visca::speed_of(8, 100), 22.8, 1e-9);
    EXPECT_NEAR(visca::speed_of(0x18, 100), 100, 1e-9);
    // The top code gives whatever top speed is passed, here 40.
    EXPECT_NEAR(visca::speed_of(0x18, 40), 40, 1e-9);
    for (std::uint8_t code = 1; code < 0x18; ++code)
        EXPECT_LT(visca::speed_of(code, 100), visca::speed_of(code + 1, 100)) << int(code);
    // Tilt 18h from a keyboard drives as 14h.
    ask("81 01 06 01 01 18 03 01 FF");
    ASSERT_EQ(gimbal.asked.size(), 1u);
    EXPECT_EQ(gimbal.asked[0], fmt::format("drive 7 0 {} -", visca::speed_of(0x14, 100)));
}

TEST_F(ViscaCamera, PositionsMapToDegreesBothSignsClampedAndTimedByTheirSpeed) {
    struct Case {
        zarvo::Attitude at;
        const char* request;
        const char* line;
        double seconds;
    };
    // In the first two cases pan travels 170° at 100 °/s, which takes 170 / 100 = 1.7 s; tilt's
    // 10° at its own top speed takes less time, so pan decides the time.
    const Case cases[] = {
        // ±170° in 51.2 units per degree; top speeds (pan 100 °/s, tilt 72.8 °/s).
        {{0, 0, 0},
         "81 01 06 02 18 14 0D 0E 00 00 0F 0E 00 00 FF",
         "move --pan -170 --tilt -10 --seconds 1.7",
         1.7},
        {{0, 0, 0},
         "81 01 06 02 18 14 02 02 00 00 00 2 00 00 FF",
         "move --pan 170 --tilt 10 --seconds 1.7",
         1.7},
        // Relative from where the gimbal is.
        {{10, 5, 2},
         "81 01 06 03 18 14 0F 0E 00 00 00 02 00 00 FF",
         "move --pan 0 --tilt 15 --seconds 0.2",
         0.2},
        // The slowest speed over a long way: the longest move there is.
        {{0, 0, 0},
         "81 01 06 02 01 01 02 02 00 00 00 00 00 00 FF",
         "move --pan 170 --tilt 0 --seconds 25.5",
         25.5},
        // Beyond what a move carries: clamped to the gimbal's range.
        {{3000, 0, 0},
         "81 01 06 03 18 14 07 0F 0F 0F 00 00 00 00 FF",
         "move --pan 3276.7 --tilt 0 --seconds 2.8",
         2.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        gimbal.asked.clear();
        controller.pending = {};
        // The attitude is set before each request because relative moves start from it.
        gimbal.at = c.at;
        const auto o = ask(c.request);
        ASSERT_EQ(gimbal.asked.size(), 1u);
        EXPECT_EQ(gimbal.asked[0], std::string("move 7 ") + c.line);
        ASSERT_TRUE(o.later);
        // The completion falls due after the same number of seconds as the move line.
        EXPECT_NEAR(std::chrono::duration<double>(o.later->after).count(), c.seconds, 1e-6);
    }
}

TEST_F(ViscaCamera, TwoSocketsThenBufferFullAndACompletionOnlyOnce) {
    // Two moves may wait at once, answered on sockets 1 and 2 with 41 and 42. A third is refused
    // with 90 60 03, but inquiries are still answered.
    const auto first = ask("81 01 06 02 10 10 00 00 00 00 00 00 00 00 FF");
    const auto second = ask("81 01 06 04 FF");
    EXPECT_EQ(now(first), "90 41 FF");
    EXPECT_EQ(now(second), "90 42 FF");
    EXPECT_EQ(now(ask("81 01 06 05 FF")), "90 60 03 FF");
    // Inquiries still answered at once.
    EXPECT_EQ(now(ask("81 09 04 00 FF")), "90 50 02 FF");
    // A stale token (the socket since reused) completes nothing.
    EXPECT_FALSE(camera.complete(controller, 1, first.later->token + 100));
    // The right token completes socket 1 and frees it; its reply bytes are not compared here.
    ASSERT_TRUE(camera.complete(controller, 1, first.later->token));
    EXPECT_EQ(text(*camera.complete(controller, 2, second.later->token)), "90 52 FF");
    EXPECT_FALSE(camera.complete(controller, 2, second.later->token));  // once
    EXPECT_EQ(now(ask("81 01 06 04 FF")), "90 41 FF");                  // socket 1 is free again
}

TEST_F(ViscaCamera, CancelEndsThePendingCommandWithItsOwnErrorAndNoCompletion) {
    const auto move = ask("81 01 06 02 10 10 00 00 00 00 00 00 00 00 FF");
    gimbal.asked.clear();
    // A cancel with a command pending answers 90 61 04 instead of the two replies it gives when
    // nothing is pending, halts the gimbal, and the pending move never completes.
    EXPECT_EQ(now(ask("81 21 FF")), "90 61 04 FF");
    EXPECT_EQ(gimbal.asked, std::vector<std::string>{"halt 7"});
    EXPECT_FALSE(camera.complete(controller, 1, move.later->token));
}

TEST_F(ViscaCamera, WithoutTheLeaseOrTheGimbalMotionIsNotExecutableAndStopsDoNothing) {
    gimbal.pilot = 99;  // a WebSocket pilot
    // While another client holds the lease, drives, absolute moves, preset recall and the move to
    // all zeros are all refused with 90 61 41.
    EXPECT_EQ(now(ask("81 01 06 01 0C 0A 01 03 FF")), "90 61 41 FF");
    EXPECT_EQ(now(ask("81 01 06 02 10 10 00 00 00 00 00 00 00 00 FF")), "90 61 41 FF");
    EXPECT_EQ(now(ask("81 01 04 3F 02 01 FF")), "90 61 41 FF");
    EXPECT_EQ(now(ask("81 01 06 04 FF")), "90 61 41 FF");
    // Its stop and cancel are acknowledged and completed, and touch nobody's motion.
    EXPECT_EQ(now(ask("81 01 06 01 00 00 03 03 FF")), "90 41 FF | 90 51 FF");
    EXPECT_EQ(now(ask("81 22 FF")), "90 42 FF | 90 52 FF");
    EXPECT_TRUE(gimbal.asked.empty());
    // Inquiries are answered whoever drives.
    EXPECT_EQ(now(ask("81 09 04 00 FF")), "90 50 02 FF");

    // The lease is now free, so these refusals come from the gimbal being disconnected.
    gimbal.pilot.reset();
    gimbal.is_connected = false;
    EXPECT_EQ(now(ask("81 01 06 01 0C 0A 01 03 FF")), "90 61 41 FF");
    EXPECT_EQ(now(ask("81 01 04 3F 01 01 FF")), "90 61 41 FF");
    EXPECT_TRUE(gimbal.asked.empty());
}

TEST_F(ViscaCamera, AfterAStopFromElsewhereADriveWaitsForTheControllersOwnStop) {
    // A stop from elsewhere left the fake halted. The first drive fails, the controller's own zero
    // drive clears the halt, and the same drive then succeeds.
    gimbal.halted = true;
    EXPECT_EQ(now(ask("81 01 06 01 0C 0A 01 03 FF")), "90 61 41 FF");
    EXPECT_EQ(now(ask("81 01 06 01 00 00 03 03 FF")), "90 41 FF | 90 51 FF");
    EXPECT_EQ(now(ask("81 01 06 01 0C 0A 01 03 FF")), "90 41 FF | 90 51 FF");
}

TEST_F(ViscaCamera, APresetRecallTakesItsOwnSpeedOverTheDistance) {
    gimbal.presets[3] = zarvo::Attitude{50, 0, 0};
    auto o = ask("81 01 04 3F 02 03 FF");  // no speed of its own: the usual time
    ASSERT_TRUE(o.later);
    // With no speed of its own, the recall takes 2 seconds whatever the 50° distance.
    EXPECT_EQ(gimbal.asked.back(), "move 7 preset goto 3 --seconds 2");
    // Completing frees the socket, so the next recall is not refused.
    camera.complete(controller, o.later->socket, o.later->token);
    ask("81 01 06 01 03 18 FF");  // preset 3 at the top speed: 100 °/s
    o = ask("81 01 04 3F 02 03 FF");
    // 50° at 100 °/s takes 50 / 100 = 0.5 s, and the completion is timed the same.
    EXPECT_EQ(gimbal.asked.back(), "move 7 preset goto 3 --seconds 0.5");
    EXPECT_NEAR(std::chrono::duration<double>(o.later->after).count(), 0.5, 1e-6);
}

}  // namespace
