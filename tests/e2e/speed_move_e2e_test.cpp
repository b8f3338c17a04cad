// `vizizaru speed` and `vizizaru move` against the simulated gimbal: the frames it received
// (its report), the end reports, the acknowledgement warnings and the exit status of every
// ending.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
using e2e::SimRun;
using testing::HasSubstr;
using testing::Not;
using testing_support::Signal;

// Written to stderr once the link is up; the Ctrl-C tests use it as the cue that starts their
// delay.
const std::string kConnected = "connected to Zarvo-SC";
const std::string kSpeedPan20 = "c8 00 00 00 00 00 80";

// The speed frames, then exactly five stops about 20 ms apart, and nothing else.
void expect_speed_then_stops(const std::vector<sim_report::Received>& frames,
                             std::size_t most_speeds) {
    // Frames here come from run.frames, which has no heartbeats, so every remaining frame must be
    // one of these two kinds.
    const auto speeds = sim_report::with(frames, "04/0c", kSpeedPan20);
    const auto stops = sim_report::with(frames, "04/0c", sim_report::kStopPayload);
    // Any other command, such as an absolute move or a different speed payload, makes the sum fall
    // short of the frame count.
    ASSERT_EQ(speeds.size() + stops.size(), frames.size());
    ASSERT_GE(speeds.size(), 1u);
    EXPECT_LE(speeds.size(), most_speeds);
    ASSERT_EQ(stops.size(), 5u);
    // Together with the count check, this puts every speed frame before every stop. With 3 speeds
    // and 5 stops, frames 0 to 2 must be speeds, which leaves frames 3 to 7 as the stops.
    for (std::size_t i = 0; i < speeds.size(); ++i) EXPECT_EQ(frames[i].payload, kSpeedPan20);
    // The gaps between consecutive stops must fall between 10 ms and 1 s. This allows a slow
    // machine but rules out a burst sent in one go.
    for (std::size_t i = 1; i < stops.size(); ++i) {
        const auto gap = stops[i].t_us - stops[i - 1].t_us;
        EXPECT_GE(gap, 10'000) << "stop " << i;
        EXPECT_LT(gap, 1'000'000) << "stop " << i;
    }
}

TEST(SpeedCommand, DrivesForItsTimeThenStopsFiveTimes) {
    SimRun run({"speed", "--pan", "20", "--seconds", "1"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // About 50 frames at 20 ms: fewer only when ticks were skipped on a busy machine.
    EXPECT_GE(sim_report::with(run.frames, "04/0c", kSpeedPan20).size(), 20u);
    // 1 s at 20 ms is 50 ticks; 51 allows one extra tick at the edge.
    expect_speed_then_stops(run.frames, 51);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u) << run.result.out;
    auto end = sim_report::parse_end(lines[0]);
    ASSERT_TRUE(end) << lines[0];
    EXPECT_EQ(end->status, "done");
    // 20 degrees per second for 1 s comes to 20; the 6 degree margin covers skipped or late ticks.
    EXPECT_NEAR(end->pan, 20, 6);
    EXPECT_EQ(end->tilt, 0);
    EXPECT_EQ(end->roll, 0);
    EXPECT_THAT(run.result.err, HasSubstr(kConnected));
}

// While speed frames stream, a heartbeat waits for the stream's tick and goes out in the same
// wake-up: each one lands beside a speed frame, not at its own moment between two. The stream
// starts about half a period after a heartbeat (a shell's wait), where they would fall apart.
TEST(SpeedCommand, HeartbeatsDuringAStreamGoOutWithItsTicks) {
    // The shell reads these lines from stdin. The wait of 0.51 s shifts the stream's start about
    // half a second from the heartbeat schedule, where the two clocks would otherwise drift apart.
    SimRun run({"shell"},
               {.input = {testing_support::Write{"attitude\nwait 0.51\nspeed --pan 20 --seconds 5\n"}}});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto report = run.report_json();
    std::vector<std::int64_t> beats, speeds;
    for (const auto& f : report.at("frames")) {
        if (f.at("cmd") == "00/0e") beats.push_back(f.at("t_us").get<std::int64_t>());
        if (f.at("cmd") == "04/0c" && f.at("payload") == kSpeedPan20)
            speeds.push_back(f.at("t_us").get<std::int64_t>());
    }
    // 5 s at 20 ms is about 250 speed frames; 100 is a floor for a busy machine.
    ASSERT_GE(speeds.size(), 100u);
    // The heartbeats of the stream's time, but for the one already waiting when it began.
    std::vector<std::int64_t> during;
    // Heartbeats from the stream's first second are skipped, so the one already pending when the
    // stream began is not counted. Only beats strictly inside the stream are kept.
    for (auto t : beats)
        if (t > speeds.front() + 1'000'000 && t < speeds.back()) during.push_back(t);
    ASSERT_GE(during.size(), 3u);
    for (auto t : during) {
        std::int64_t nearest = INT64_MAX;
        // nearest is the distance to the closest speed frame. The 3 ms bound is far below the 20
        // ms between ticks.
        for (auto s : speeds) nearest = std::min(nearest, std::abs(s - t));
        // Apart, they would fall anywhere in the 20 ms between two ticks.
        EXPECT_LE(nearest, 3'000) << "heartbeat at " << t;
    }
}

TEST(SpeedCommand, CtrlCEndsTheStreamStillStopsAndExits130) {
    // The signal goes out 500 ms after kConnected shows in the output, well inside the 10 s the
    // command asked for.
    SimRun run({"speed", "--pan", "20", "--seconds", "10"}, "",
               {Signal{.when_output_contains = kConnected, .after = 500ms}});
    EXPECT_EQ(run.result.status, 130);
    // 10 s at 20 ms would be 500 speeds; the cap of 400 shows the stream ended early.
    expect_speed_then_stops(run.frames, 400);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u) << run.result.out;
    auto end = sim_report::parse_end(lines[0]);
    ASSERT_TRUE(end) << lines[0];
    EXPECT_EQ(end->status, "stopped");
    EXPECT_GT(end->pan, 0);
    EXPECT_LT(end->pan, 150);  // well short of the 200 degrees of the whole 10 s
    // A Ctrl-C ending is not an error: stderr carries no line starting with vizizaru:.
    EXPECT_THAT(run.result.err, Not(HasSubstr("vizizaru:")));
}

TEST(SpeedCommand, LossOfTheLinkReportsStoppedThenTheError) {
    // disconnect-after=1 drops the link during the stream. The run exits 1, prints a stopped end
    // report on stdout and prints the error last on stderr.
    SimRun run({"speed", "--pan", "20", "--seconds", "3"}, "disconnect-after=1");
    EXPECT_EQ(run.result.status, 1);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u) << run.result.out;
    EXPECT_EQ(sim_report::parse_end(lines[0]).value().status, "stopped");
    const auto err = run.result.err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "vizizaru: the gimbal disconnected");
    // The first failed send ends the stop sequence: nothing reached the gimbal after the speeds.
    EXPECT_TRUE(sim_report::with(run.frames, "04/0c", sim_report::kStopPayload).empty());
}

TEST(SpeedCommand, JsonEndObject) {
    // --json goes before the command name. In JSON mode nothing reaches stderr, not even the
    // connected line.
    SimRun run({"--json", "speed", "--tilt", "-10", "--seconds", "0.2"});
    ASSERT_EQ(run.result.status, 0);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u) << run.result.out;
    const auto end = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(end.at("event"), "end");
    EXPECT_EQ(end.at("status"), "done");
    EXPECT_LT(end.at("attitude").at("tilt").get<double>(), 0);
    // The end object is checked byte for byte at its start: attitude first and pan first inside
    // it, as sorted keys give.
    EXPECT_THAT(lines[0], testing::StartsWith("{\"attitude\":{\"pan\":"));
    EXPECT_EQ(run.result.err, "");
}

// ---------------------------------------------------------------------------------------------

TEST(MoveCommand, SendsOneAbsoluteFrameAndReportsOnlyAtTheEnd) {
    SimRun run({"move", "--tilt", "-30", "--seconds", "1"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // run.frames has no heartbeats, so exactly one command frame reached the gimbal and no stream
    // or stop followed.
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].cmd, "04/14");
    EXPECT_EQ(run.frames[0].payload, "00 00 00 00 d4 fe 07 0a");  // tilt only, 1 s
    EXPECT_EQ(run.frames[0].flags, 0x40);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u) << run.result.out;
    auto end = sim_report::parse_end(lines[0]);
    ASSERT_TRUE(end) << lines[0];
    EXPECT_EQ(end->status, "done");
    EXPECT_NEAR(end->tilt, -30, 3);  // the last push may come a little before the move ends
    EXPECT_EQ(end->pan, 0);
    EXPECT_THAT(run.result.err, Not(HasSubstr("warning")));
    // elapsed is at least the move's 1 s, so the command waits out the move before it reports,
    // rather than returning once the frame is sent.
    EXPECT_GE(run.result.elapsed, 1s);
}

TEST(MoveCommand, JsonWritesTheAcknowledgementThenTheEnd) {
    SimRun run({"--json", "move", "--pan", "45", "--tilt", "-10", "--seconds", "0.5"});
    ASSERT_EQ(run.result.status, 0);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 2u) << run.result.out;
    // Before the end object, JSON mode writes a moving event with the acknowledgement's outcome.
    EXPECT_EQ(lines[0], R"({"ack":"accepted","event":"moving"})");
    const auto end = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(end.at("event"), "end");
    EXPECT_EQ(end.at("status"), "done");
    EXPECT_NEAR(end.at("attitude").at("pan").get<double>(), 45, 5);
    EXPECT_EQ(run.result.err, "");
}

TEST(MoveCommand, WhatTheAcknowledgementSaysAndHowManyTriesItTook) {
    const std::string kRejected = "warning: the gimbal answered the move with code 7";
    const std::string kUnconfirmed =
        "warning: no ACK for the move after 3 tries (it may still move)";
    // Each case sets the sim's answer to the move and gives the number of absolute frames it
    // should cause. It also gives the text-mode warning and the JSON ack value.
    struct Case {
        std::string sim;
        std::size_t tries;
        std::string warning;  // empty: none
        std::string ack;
    } cases[] = {
        {"ack=7", 1, kRejected, "rejected:7"},
        {"no-ack", 3, kUnconfirmed, "unconfirmed"},
        {"ack-from=2", 2, "", "accepted"},
        {"late-ack", 3, kUnconfirmed, "unconfirmed"},  // every answer comes after its try ended
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sim);
        SimRun text({"move", "--pan", "10", "--seconds", "0.2"}, k.sim);
        EXPECT_EQ(text.result.status, 0);
        const auto absolutes = sim_report::with(text.frames, "04/14");
        ASSERT_EQ(absolutes.size(), k.tries);
        for (std::size_t i = 1; i < absolutes.size(); ++i) {
            // Adding 65536 before the modulo handles wraparound. Going from 65535 to 1 gives (1 -
            // 65535 + 65536) % 65536 = 2.
            const int step = (absolutes[i].seq - absolutes[i - 1].seq + 65536) % 65536;
            EXPECT_GE(step, 1);
            EXPECT_LE(step, 3);  // a heartbeat may take a number in between
            const auto gap = absolutes[i].t_us - absolutes[i - 1].t_us;
            // Retries come 0.75 to 5 s apart, so each try waits for an answer before the next one.
            EXPECT_GE(gap, 750'000);
            EXPECT_LT(gap, 5'000'000);
        }
        // Whatever the acknowledgement says, the end report is done. The outcome shows only as a
        // stderr warning in text mode and as the ack value in JSON mode.
        EXPECT_EQ(sim_report::parse_end(text.result.out_lines().at(0)).value().status, "done");
        if (k.warning.empty()) {
            EXPECT_THAT(text.result.err, Not(HasSubstr("warning")));
        } else {
            EXPECT_THAT(text.result.err_lines(), testing::Contains(k.warning));
        }

        SimRun json({"--json", "move", "--pan", "10", "--seconds", "0.2"}, k.sim);
        EXPECT_EQ(json.result.status, 0);
        const auto lines = json.result.out_lines();
        ASSERT_EQ(lines.size(), 2u) << json.result.out;
        EXPECT_EQ(lines[0], R"({"ack":")" + k.ack + R"(","event":"moving"})");
        EXPECT_EQ(nlohmann::json::parse(lines[1]).at("status"), "done");
        // JSON mode writes no warning to stderr even for rejected or unconfirmed moves; the ack
        // value carries it instead.
        EXPECT_EQ(json.result.err, "");
    }
}

TEST(MoveCommand, WithoutAnyAttitudeTheEndReportIsTheStatusAlone) {
    // The silent sim sends no attitude, so the text end report is the bare status with no angles.
    SimRun text({"move", "--pan", "10", "--seconds", "0.2"}, "silent");
    EXPECT_EQ(text.result.status, 0);
    EXPECT_EQ(text.result.out, "done\n");
    SimRun json({"--json", "move", "--pan", "10", "--seconds", "0.2"}, "silent");
    EXPECT_EQ(json.result.status, 0);
    // In JSON the missing attitude is an explicit null, not an absent key.
    EXPECT_EQ(json.result.out,
              "{\"ack\":\"accepted\",\"event\":\"moving\"}\n"
              "{\"attitude\":null,\"event\":\"end\",\"status\":\"done\"}\n");
}

TEST(MoveCommand, CtrlCDuringTheWaitIsInterruptedWithNothingMoreSent) {
    // The signal comes 1 s after connecting, into a 10 s move, so it arrives while the command is
    // waiting.
    SimRun run({"move", "--pan", "45", "--seconds", "10"}, "",
               {Signal{.when_output_contains = kConnected, .after = 1s}});
    EXPECT_EQ(run.result.status, 130);
    ASSERT_EQ(run.frames.size(), 1u);  // the move; no stop and no hold follow it
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u) << run.result.out;
    auto end = sim_report::parse_end(lines[0]);
    ASSERT_TRUE(end) << lines[0];
    EXPECT_EQ(end->status, "interrupted");
    EXPECT_GT(end->pan, 0);
    // A pan between 0 and 45 shows the report gives the attitude partway through the move.
    EXPECT_LT(end->pan, 45);
    EXPECT_THAT(run.result.err, Not(HasSubstr("vizizaru:")));
    // Under 9 s shows the command did not sit out the rest of the 10 s.
    EXPECT_LT(run.result.elapsed, 9s);
}

TEST(MoveCommand, LossOfTheLinkDuringTheWait) {
    // Losing the link during a move's wait gives interrupted, not stopped, followed by the error
    // and status 1.
    SimRun run({"move", "--pan", "45", "--seconds", "5"}, "disconnect-after=1");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(sim_report::parse_end(run.result.out_lines().at(0)).value().status, "interrupted");
    EXPECT_EQ(run.result.err_lines().back(), "vizizaru: the gimbal disconnected");
}

// ---------------------------------------------------------------------------------------------

TEST(MotionChecks, RefusedInOrderBeforeAnyBluetoothActivity) {
    // Each case must fail with its exact message before any scan. The second case has both a bad
    // tilt and --seconds=0, and the tilt message wins, so the range check runs before the seconds
    // check.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"speed", "--seconds", "3"}, "give at least one of --pan, --tilt and --roll"},
        {{"speed", "--tilt", "5000", "--seconds=0"},
         "tilt 5000 degrees per second is out of range (\u00b13276.7)"},
        {{"speed", "--pan", "5", "--roll", "inf", "--seconds", "1"},
         "roll inf degrees per second is out of range (\u00b13276.7)"},
        {{"speed", "--pan", "5", "--seconds=0"}, "--seconds must be a positive number of seconds"},
        {{"move"}, "give at least one of --pan, --tilt and --roll"},
        {{"move", "--pan", "4000"}, "pan 4000 degrees is out of range (\u00b13276.7)"},
        {{"move", "--pan", "40", "--seconds", "30"}, "a move takes 0.1 to 25.5 seconds, not 30"},
        {{"move", "--pan", "40", "--seconds=-1"}, "a move takes 0.1 to 25.5 seconds, not -1"},
        {{"--scan-timeout", "0", "move", "--pan", "40"},
         "--scan-timeout must be a positive number of seconds"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        SimRun text(k.args);
        EXPECT_EQ(text.result.status, 1);
        EXPECT_EQ(text.result.out, "");
        EXPECT_EQ(text.result.err, "vizizaru: " + k.message + "\n");  // no scan, no connection
        // No frames means there is no report file: the simulated gimbal never came up.
        EXPECT_TRUE(text.frames.empty());

        // The same arguments run again with --json in front. The error must then be a one-key JSON
        // object on stdout, and stderr must stay empty.
        auto json_args = k.args;
        json_args.insert(json_args.begin(), "--json");
        SimRun json(json_args);
        EXPECT_EQ(json.result.status, 1);
        // dump() is compact, so this compares against text of the form {"error":"…"}.
        const nlohmann::json error{{"error", k.message}};
        EXPECT_EQ(json.result.out, error.dump() + "\n");
        EXPECT_EQ(json.result.err, "");
    }
}

}  // namespace
