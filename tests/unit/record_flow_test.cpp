// The recorder's flow on a scripted gimbal, with keys from a pipe: every way a recording ends
// goes through the same wind-down (a nudge under way held, keyframes the user did not choose
// to drop saved, the terminal put back, the outcome reported).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "motion_fixture.hpp"
#include "process.hpp"
#include "record/flow.hpp"

namespace {

using namespace vizizaru::record;
using namespace std::chrono_literals;
using motion_test::Connection;

// One recording: a gimbal reporting its attitude every 20 ms (pan 12.34 until the test
// turns it), keys typed into a pipe, a new program file.
class Recorder {
  public:
    Recorder() {
        EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
        pusher_ = std::thread([this] {
            while (!stop_.load()) {
                conn.shared->handle(motion_test::attitude_push(pan.load(), -5, 0));
                std::this_thread::sleep_for(20ms);
            }
        });
        // Keys read before the first attitude could not nudge.
        while (!conn.zarvo->attitude()) std::this_thread::sleep_for(5ms);
    }
    ~Recorder() {
        stop_pushing();
        if (pipe_[1] >= 0) ::close(pipe_[1]);
    }
    void stop_pushing() {
        stop_.store(true);
        if (pusher_.joinable()) pusher_.join();
    }

    void type(std::string_view bytes) {
        EXPECT_EQ(::write(pipe_[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The terminal closes once the keys typed so far are read.
    void close_keys() {
        ::close(pipe_[1]);
        pipe_[1] = -1;
    }

    // Records with nudges of `step` degrees until the recording ends.
    zarvo::Result<void> record(double step = 1) {
        zarvo::Program fresh;
        fresh.name = "p";
        RecordModel model({program, 5, 0, step}, std::move(fresh));
        auto show = [this](std::string_view frame) { frames.emplace_back(frame); };
        auto restore = [this] { ++restored; };
        auto outcome = conn.run(record_with(*conn.zarvo, model, user, {pipe_[0], show, restore}));
        stop_pushing();
        return outcome;
    }

    nlohmann::json saved() const {
        if (!std::filesystem::exists(program)) return nlohmann::json::array();
        return nlohmann::json::parse(testing_support::read_file(program))["keyframes"];
    }
    std::size_t saved_keyframes() const { return saved().size(); }
    std::vector<motion_test::Written> moves() const {
        return motion_test::only(conn.gimbal->written(), motion_test::is_absolute);
    }

    Connection conn;
    testing_support::TempDir dir;
    std::string program = dir.file("p.json");
    zarvo::Cancel user;
    std::atomic<double> pan{12.34};
    std::vector<std::string> frames;
    int restored = 0;

  private:
    int pipe_[2] = {-1, -1};
    std::thread pusher_;
    std::atomic<bool> stop_{false};
};

TEST(RecordFlow, EveryEndingSavesWhatTheUserDidNotChooseToDrop) {
    using Kind = zarvo::Error::Kind;
    struct Case {
        const char* name;
        std::string keys;
        bool close_keys;              // the terminal closes after them
        bool fail_moves;              // every move request fails
        bool cancel;                  // Ctrl-C from outside once the keys are done
        std::optional<Kind> failure;  // the outcome, or success
        std::size_t saved;            // keyframes in the file afterwards
    };
    const std::vector<Case> cases = {
        {"q saves and quits", "\rq", false, false, false, std::nullopt, 1},
        {"Esc, then y, throws the keyframe away", "\r\x1by", false, false, false, std::nullopt, 0},
        {"Esc with nothing recorded quits at once", "\x1b", false, false, false, std::nullopt, 0},
        {"the terminal closing saves", "\r", true, false, false, Kind::Cancelled, 1},
        {"Ctrl-C from outside saves", "\r", false, false, true, Kind::Cancelled, 1},
        {"Ctrl-C from outside while asked to confirm saves", "\r\x1b", false, false, true,
         Kind::Cancelled, 1},
        {"a failed move request ends it and saves", "\r\x1b[C", false, true, false, Kind::Ble, 1},
        {"a lost link ends it and saves", "\r\x1b[C", false, true, false, Kind::Disconnected, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        if (c.fail_moves) {
            r.conn.gimbal->fail_writes_from(
                0, c.failure == Kind::Disconnected
                       ? ble::Failure::of(ble::Failure::Kind::NotConnected)
                       : ble::Failure::of(ble::Failure::Kind::Runtime, "busy"));
        }
        r.type(c.keys);
        if (c.close_keys) r.close_keys();
        // The keys are read before the Cancel fires: the keyframe exists by then.
        if (c.cancel) r.conn.at(500ms, [&r] { r.user.cancel(); });
        const auto outcome = r.record();
        if (c.failure) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().kind(), *c.failure) << outcome.error().display();
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
        }
        EXPECT_EQ(r.saved_keyframes(), c.saved);
        EXPECT_EQ(r.restored, 1);
        ASSERT_FALSE(r.frames.empty());
        EXPECT_EQ(r.frames.back().find("keyframe 1 added"), std::string::npos)
            << "the last drawing shows no message: " << r.frames.back();
    }
}

TEST(RecordFlow, ANudgeUnderWayAtTheEndIsHeld) {
    Recorder r;
    // Tilt 300 degrees away: a move of five seconds.
    r.type("\x1b[A");
    r.conn.at(300ms, [&r] { r.user.cancel(); });
    const auto outcome = r.record(300);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is(zarvo::Error::Kind::Cancelled));
    const auto moves = r.moves();
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].frame.payload.at(7), 50) << "the nudge, over 5 s";
    EXPECT_EQ(moves[1].frame.payload.at(7), 1) << "the hold, over 0.1 s";
    EXPECT_EQ(r.saved_keyframes(), 0u) << "nothing recorded, nothing written";
}

TEST(RecordFlow, EnterTakesTheAttitudeOnceTheNudgeIsOverAndTheNextKeyWaitsForIt) {
    Recorder r;
    // The nudge's answer comes late, and the gimbal reports a new place before it: Enter waits
    // for the answer and a reading after the move, and q for Enter.
    r.conn.gimbal->answers({{.code = 0, .after = 600ms}});
    r.conn.at(200ms, [&r] { r.pan.store(20); });
    r.type("\x1b[C\rq");
    const auto outcome = r.record();
    EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_EQ(r.saved_keyframes(), 1u);
    EXPECT_EQ(r.saved()[0]["pan"].get<double>(), 20);
    const auto moves = r.moves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].frame.payload.at(0), 133) << "pan 13.3: from the first reading, 12.3";
}

}  // namespace
