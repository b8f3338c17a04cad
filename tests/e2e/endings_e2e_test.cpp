// Every way a run is ended from outside, against the simulated gimbal: SIGTERM, SIGHUP, a reader
// of standard output or standard error that goes away, and a second signal during the wind-down.
// Each must leave the gimbal stopped or held exactly as Ctrl-C does, write the simulator's
// report, and end with 128 + the signal's number and no error text.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_report.hpp"
#include "sim_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::run_vizizaru;
using testing_support::RunOptions;
using testing_support::Signal;
using testing_support::TempDir;

const std::string kSpeedPan20 = "c8 00 00 00 00 00 80";
const std::string kConnected = "connected to Zarvo-SC";
// Keyframe 1 moves for 5 s; in the other, keyframe 1 holds for 10 s.
const std::string kLongMoveFirst =
    R"({"keyframes": [{"pan": 45, "duration": 5}, {"pan": -45, "duration": 5}]})";
const std::string kLongHoldFirst =
    R"({"keyframes": [{"pan": 5, "duration": 0.2, "hold": 10}, {"pan": 0, "duration": 1}]})";

// What the gimbal must have received by the end.
enum class Gimbal {
    stopped,    // speed frames, then exactly five stop frames
    held,       // the last absolute move is a hold in place (every axis, 0.1 s)
    untouched,  // one move, and nothing after it (a wait or a hold already in place)
    nothing,    // no command frame at all
    unknown,    // ended at once, part way through the stop frames
};

struct Case {
    const char* name;
    std::vector<std::string> args;  // after --simulate; "PROGRAM" is replaced by the program's path
    std::string sim;
    std::vector<Signal> signals;
    std::optional<std::string> close_out_after, close_err_after;
    int status;
    Gimbal gimbal;
    const char* end_status = nullptr;  // the end report's status on standard output, if any
    const std::string* program = &kLongMoveFirst;
};

Signal at(int signo, std::string text, std::chrono::milliseconds after) {
    return Signal{.signo = signo, .when_output_contains = std::move(text), .after = after};
}

const Case kCases[] = {
    {"SigtermDuringSpeed", {"speed", "--pan", "20", "--seconds", "10"}, "",
     {at(SIGTERM, kConnected, 500ms)}, {}, {}, 143, Gimbal::stopped, "stopped"},
    {"SighupDuringSpeed", {"speed", "--pan", "20", "--seconds", "10"}, "",
     {at(SIGHUP, kConnected, 500ms)}, {}, {}, 129, Gimbal::stopped, "stopped"},
    {"SigtermDuringTheWaitOfAMove", {"move", "--pan", "45", "--seconds", "10"}, "",
     {at(SIGTERM, kConnected, 500ms)}, {}, {}, 143, Gimbal::untouched, "interrupted"},
    {"SighupDuringAMoveOfAProgram", {"--json", "play", "PROGRAM"}, "",
     {at(SIGHUP, "\"event\":\"moving\"", 1s)}, {}, {}, 129, Gimbal::held,
     "stopped (held in place)"},
    {"SigtermDuringAHoldOfAProgram", {"play", "PROGRAM"}, "",
     {at(SIGTERM, "hold 10 s", 500ms)}, {}, {}, 143, Gimbal::untouched, "stopped",
     &kLongHoldFirst},
    {"SigtermDuringTelemetry", {"telemetry", "--seconds", "10"}, "",
     {at(SIGTERM, "pan", 300ms)}, {}, {}, 143, Gimbal::nothing},
    {"SighupDuringAScan", {"scan", "--seconds", "10"}, "", {at(SIGHUP, "Zarvo-SC", 300ms)}, {}, {},
     129, Gimbal::nothing},
    // Nothing is written while the adapter hangs: the signal comes once start-up is surely over.
    {"SigtermWhileLookingForTheAdapter", {"move", "--pan", "10"}, "adapter=hang",
     {Signal{.signo = SIGTERM, .after = 3s}}, {}, {}, 143, Gimbal::nothing},
    {"ClosedOutputDuringJsonTelemetry", {"--json", "telemetry", "--seconds", "10"}, "", {},
     "\"pan\"", {}, 141, Gimbal::nothing},
    {"ClosedOutputDuringJsonPlay", {"--json", "play", "PROGRAM"}, "", {}, "\"event\":\"moving\"",
     {}, 141, Gimbal::held},
    {"ClosedErrorDuringVerboseSpeed", {"-v", "speed", "--pan", "20", "--seconds", "10"}, "", {},
     {}, "tx 02->04", 141, Gimbal::stopped, "stopped"},
    // The five stop frames take about 100 ms: the second signal comes in the middle of them.
    {"SecondSignalDuringTheWindDown", {"speed", "--pan", "20", "--seconds", "10"}, "",
     {at(SIGTERM, kConnected, 500ms), at(SIGINT, kConnected, 30ms)}, {}, {}, 130,
     Gimbal::unknown},
};

class Endings : public testing::TestWithParam<Case> {};

TEST_P(Endings, WindTheGimbalDownAndWriteTheReport) {
    const Case& c = GetParam();
    e2e::SimRun run;
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(a == "PROGRAM" ? run.dir.write("program.json", *c.program) : a);
    run.run(args, {.sim = c.sim,
                   .signals = c.signals,
                   .close_out_after = c.close_out_after,
                   .close_err_after = c.close_err_after,
                   .timeout = 30s});
    const auto& result = run.result;

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("vizizaru:")));
    ASSERT_TRUE(run.reported()) << "the simulator wrote no report";
    const auto& frames = run.frames;

    if (c.end_status) {
        const auto lines = result.out_lines();
        ASSERT_FALSE(lines.empty());
        if (c.args.front() == "--json")
            EXPECT_EQ(nlohmann::json::parse(lines.back()).at("status"), c.end_status);
        else
            EXPECT_EQ(sim_report::parse_end(lines.back()).value().status, c.end_status);
    }

    switch (c.gimbal) {
        case Gimbal::stopped: {
            const auto speeds = sim_report::with(frames, "04/0c", kSpeedPan20);
            ASSERT_FALSE(speeds.empty());
            std::size_t stops = 0;
            for (auto f = frames.rbegin(); f != frames.rend() && f->payload == sim_report::kStopPayload;
                 ++f)
                ++stops;
            EXPECT_EQ(stops, 5u);
            EXPECT_EQ(frames.size(), speeds.size() + 5);
            break;
        }
        case Gimbal::held: {
            // A closed output is found at the next progress line, once that keyframe's move
            // has gone out: the hold follows it at once.
            const auto moves = sim_report::with(frames, "04/14");
            ASSERT_GE(moves.size(), 2u);
            ASSERT_EQ(frames.back().cmd, "04/14");
            const auto hold = sim_report::decode_absolute(moves.back().payload);
            EXPECT_EQ(hold.axis_byte, 0x01);
            EXPECT_EQ(hold.duration_byte, 1);
            EXPECT_LE(std::abs(hold.pan), 45);
            break;
        }
        case Gimbal::untouched:
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().cmd, "04/14");
            EXPECT_EQ(sim_report::with(frames, "04/14").size(), 1u);
            break;
        case Gimbal::nothing:
            EXPECT_TRUE(frames.empty());
            break;
        case Gimbal::unknown:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(FromOutside, Endings, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second signal ends the run at once, yet the report shows what was sent until then.
TEST(Endings, ASecondSignalLeavesAReportOfTheFramesSent) {
    e2e::SimRun run({"speed", "--pan", "20", "--seconds", "10"}, "",
                    {at(SIGTERM, kConnected, 500ms), at(SIGHUP, kConnected, 20ms)});
    EXPECT_EQ(run.result.status, 129);
    EXPECT_FALSE(sim_report::with(run.frames, "04/0c", kSpeedPan20).empty());
}

// A program file that blocks (a FIFO nobody writes) waits as `cat` would; a signal ends the
// wait like any other, with its status and no error text.
TEST(Endings, ASignalEndsTheWaitForAProgramFile) {
    struct Sig {
        int signo, status;
    };
    for (const Sig s : {Sig{SIGINT, 130}, Sig{SIGTERM, 143}}) {
        TempDir dir;
        const std::string fifo = dir.file("program.json");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        RunOptions options;
        options.args = {"play", fifo, "--check"};
        options.signals = {Signal{.signo = s.signo, .after = 500ms}};
        options.timeout = 20s;
        const auto result = run_vizizaru(options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, s.status);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
