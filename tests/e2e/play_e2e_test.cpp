// `vizizaru play PROGRAM` against the simulated gimbal: the progress lines and objects, the end
// report, Ctrl-C at its three places, a lost link, and the live status line on a terminal.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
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
using testing_support::RunResult;
using testing_support::Signal;
using testing_support::TempDir;

// Keyframe 1 sets pan and tilt and holds 1.5 s; keyframe 2 sets only the tilt.
const std::string kTwoKeyframes = R"({"version": 1, "name": "Two", "keyframes": [
    {"pan": 10, "tilt": -5, "duration": 0.5, "hold": 1.5},
    {"tilt": 5, "duration": 0.5}]})";

// `vizizaru --simulate GLOBALS play PROGRAM`, the program written to the run's directory.
struct PlayRun : e2e::SimRun {
    // Runs `vizizaru --simulate ... play PROGRAM` through e2e::SimRun, which returns the process
    // result and the frames the simulated gimbal received. PlayRun writes the program into the
    // run's TempDir and appends `play` and that path to the global options. It then hands the
    // simulator setting string and any timed signals to run. The tests compare output lines, parse
    // the end report with sim_report::parse_end or nlohmann::json, and decode the 04/14 move
    // frames to check what was sent. The last test puts standard error on a terminal to check the
    // live status line.
    PlayRun(const std::string& program, std::vector<std::string> globals, std::string sim = "",
            std::vector<Signal> signals = {}) {
        globals.push_back("play");
        globals.push_back(dir.write("program.json", program));
        run(globals, {.sim = std::move(sim), .signals = std::move(signals)});
    }
};

using sim_report::decode_absolute;

TEST(PlayCommand, TextRunOfTwoKeyframes) {
    PlayRun run(kTwoKeyframes, {});
    // Standard error is streamed on failure, so a refused run shows its message.
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 4u) << run.result.out;
    // Each text line gives the keyframe's index against the total and only the axes that keyframe
    // sets.
    EXPECT_EQ(lines[0], "keyframe 1/2: pan 10, tilt -5 over 0.5 s");
    // A hold line appears only for a keyframe with a hold; keyframe 2 has none, so it ends
    // straight after its move.
    EXPECT_EQ(lines[1], "keyframe 1/2: hold 1.5 s");
    EXPECT_EQ(lines[2], "keyframe 2/2: tilt 5 over 0.5 s");
    auto end = sim_report::parse_end(lines[3]);
    ASSERT_TRUE(end) << lines[3];
    EXPECT_EQ(end->status, "finished");
    // Keyframe 2 sets only tilt, so pan stays at keyframe 1's 10. The 1.5 degree tolerance allows
    // for the attitude the simulator reports not matching the target exactly.
    EXPECT_NEAR(end->pan, 10, 1.5);
    EXPECT_NEAR(end->tilt, 5, 1.5);
    // Standard error has the announcement alone: no warning, and no status line off a terminal.
    EXPECT_THAT(run.result.err_lines(), testing::ElementsAre(HasSubstr("connected to")));
    EXPECT_THAT(run.result.err, Not(HasSubstr("\r")));
    // The program takes 0.5 + 1.5 + 0.5 = 2.5 s, so a faster run means a move or the hold was
    // skipped.
    EXPECT_GE(run.result.elapsed, 2500ms);

    // Only frames labelled 04/14, the absolute moves, are kept.
    const auto moves = sim_report::with(run.frames, "04/14");
    ASSERT_EQ(moves.size(), 2u);
    // The payload layout follows moves() in the record test: little-endian tenths for pan, roll
    // and tilt, then the axis byte, then the move time in tenths. 64 00 is 100, or pan 10.0; ce ff
    // is -50, or tilt -5.0; the last 05 is 0.5 s.
    EXPECT_EQ(moves[0].payload, "64 00 00 00 ce ff 05 05");
    // Here 32 00 is 50, or tilt 5.0, and the pan and roll bytes are zero. The axis byte reads 07,
    // not the 05 of the move that set both pan and tilt.
    EXPECT_EQ(moves[1].payload, "00 00 00 00 32 00 07 05");
}

TEST(PlayCommand, JsonRunOfTwoKeyframes) {
    PlayRun run(kTwoKeyframes, {"--json"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 4u) << run.result.out;
    // JSON moving events carry the gimbal's answer in ack and null for every axis the keyframe
    // leaves unset; numbers print as doubles.
    EXPECT_EQ(lines[0],
              R"({"ack":"accepted","event":"moving","keyframe":1,"of":2,"pan":10.0,"roll":null,)"
              R"("seconds":0.5,"tilt":-5.0})");
    EXPECT_EQ(lines[1], R"({"event":"holding","keyframe":1,"of":2,"seconds":1.5})");
    EXPECT_EQ(lines[2],
              R"({"ack":"accepted","event":"moving","keyframe":2,"of":2,"pan":null,"roll":null,)"
              R"("seconds":0.5,"tilt":5.0})");
    // As in the other objects, keys come in alphabetical order, so attitude leads the end object.
    EXPECT_THAT(lines[3], testing::StartsWith(R"({"attitude":{"pan":)"));
    const auto end = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(end.at("event"), "end");
    EXPECT_EQ(end.at("status"), "finished");
    EXPECT_NEAR(end.at("attitude").at("tilt").get<double>(), 5, 1.5);
    // With --json even the connection announcement stays off standard error.
    EXPECT_EQ(run.result.err, "");
}

TEST(PlayCommand, RejectedMovesWarnAndTheProgramGoesOn) {
    // The "ack=3" setting makes the simulator answer each move with code 3. Each rejection is only
    // a warning, so the run still ends with status 0.
    PlayRun text(kTwoKeyframes, {}, "ack=3");
    EXPECT_EQ(text.result.status, 0);
    const auto lines = text.result.out_lines();
    ASSERT_EQ(lines.size(), 4u) << text.result.out;
    EXPECT_EQ(sim_report::parse_end(lines[3]).value().status, "finished");
    const auto err = text.result.err_lines();
    EXPECT_EQ(
        std::count(err.begin(), err.end(), "warning: the gimbal answered the move with code 3"), 2);

    PlayRun json(kTwoKeyframes, {"--json"}, "ack=3");
    // In JSON the code goes into the ack field as "rejected:3" instead of a warning line.
    EXPECT_THAT(json.result.out_lines().at(0), HasSubstr(R"("ack":"rejected:3")"));
    EXPECT_EQ(json.result.err, "");
}

TEST(PlayCommand, CtrlCDuringAMoveHoldsAtTheLastAttitudeAndEndsWithSuccess) {
    const std::string program =
        R"({"keyframes": [{"pan": 45, "duration": 5}, {"pan": -45, "duration": 5}]})";
    PlayRun run(program, {"--json"}, "",
                {Signal{.when_output_contains = "\"event\":\"moving\"", .after = 1s}});
    EXPECT_EQ(run.result.status, 0);
    const auto lines = run.result.out_lines();
    // Only the first moving object and the end report appear: keyframe 2 never starts.
    ASSERT_EQ(lines.size(), 2u) << run.result.out;
    const auto end = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(end.at("status"), "stopped (held in place)");
    // Well under the 10 s the two moves would take, so the stop does not wait for the move to
    // finish.
    EXPECT_LT(run.result.elapsed, 4500ms);

    const auto moves = sim_report::with(run.frames, "04/14");
    ASSERT_EQ(moves.size(), 2u);  // the first keyframe's move, then the hold
    const auto hold = decode_absolute(moves[1].payload);
    EXPECT_EQ(hold.duration_byte, 1);  // 0.1 s
    EXPECT_EQ(hold.axis_byte, 0x01);   // every axis
    const auto& attitude = end.at("attitude");
    // Pan gets a wider tolerance because it was changing when the signal came; tilt and roll were
    // still.
    EXPECT_NEAR(hold.pan, attitude.at("pan").get<double>(), 2.0);
    EXPECT_NEAR(hold.tilt, attitude.at("tilt").get<double>(), 0.1);
    EXPECT_NEAR(hold.roll, attitude.at("roll").get<double>(), 0.1);
    // The held pan lies strictly between the start and the target of 45: one second into a 5 s
    // move.
    EXPECT_GT(hold.pan, 1);
    EXPECT_LT(hold.pan, 44);

    PlayRun text(program, {}, "", {Signal{.when_output_contains = "keyframe 1/2", .after = 1s}});
    EXPECT_EQ(text.result.status, 0);
    EXPECT_EQ(sim_report::parse_end(text.result.out_lines().at(1)).value().status,
              "stopped (held in place)");
    // The text form ends the same way, and stopping is not reported as an error.
    EXPECT_THAT(text.result.err, Not(HasSubstr("vizizaru:")));
}

TEST(PlayCommand, CtrlCWithoutAnyAttitudeStopsWithoutHolding) {
    // The "silent" simulator gives no attitude, so there is nothing to hold at.
    PlayRun run(R"({"keyframes": [{"pan": 45, "duration": 5}]})", {}, "silent",
                {Signal{.when_output_contains = "keyframe 1/1", .after = 500ms}});
    EXPECT_EQ(run.result.status, 0);
    // Without an attitude the end report is just "stopped".
    EXPECT_EQ(run.result.out, "keyframe 1/1: pan 45 over 5 s\nstopped\n");
    // Only keyframe 1's move was sent; no hold move follows.
    EXPECT_EQ(sim_report::with(run.frames, "04/14").size(), 1u);
}

TEST(PlayCommand, CtrlCDuringAHoldSendsNothingMore) {
    PlayRun run(
        R"({"keyframes": [{"pan": 5, "duration": 0.2, "hold": 10}, {"pan": 0, "duration": 1}]})",
        {}, "", {Signal{.when_output_contains = "hold 10 s", .after = 500ms}});
    EXPECT_EQ(run.result.status, 0);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 3u) << run.result.out;
    // The end is "stopped", not "stopped (held in place)", since the gimbal was already still.
    EXPECT_EQ(sim_report::parse_end(lines[2]).value().status, "stopped");
    // Only keyframe 1's move; no hold move, and keyframe 2's move is never sent.
    EXPECT_EQ(sim_report::with(run.frames, "04/14").size(), 1u);
}

TEST(PlayCommand, LossOfTheLinkKeepsTheLinesSoFarAndWritesNoEndReport) {
    const std::string program =
        R"({"keyframes": [{"pan": 10, "duration": 0.3}, {"pan": 20, "duration": 5}]})";
    // The link drops after 1.5 s: the 0.3 s first move is done, and the 5 s second move has been
    // announced but not finished.
    PlayRun text(program, {}, "disconnect-after=1.5");
    EXPECT_EQ(text.result.status, 1);
    // Lines already written stay, and no end report follows them.
    EXPECT_EQ(text.result.out, "keyframe 1/2: pan 10 over 0.3 s\nkeyframe 2/2: pan 20 over 5 s\n");
    EXPECT_EQ(text.result.err_lines().back(), "vizizaru: the gimbal disconnected");

    PlayRun json(program, {"--json"}, "disconnect-after=1.5");
    EXPECT_EQ(json.result.status, 1);
    const auto lines = json.result.out_lines();
    // Two moving objects, then the error object on standard output.
    ASSERT_EQ(lines.size(), 3u) << json.result.out;
    EXPECT_EQ(lines[2], R"({"error":"the gimbal disconnected"})");
}

TEST(PlayCommand, ABadProgramFailsBeforeConnecting) {
    // A 30 s move is outside 0.1 to 25.5 s, so loading fails.
    PlayRun run(R"({"keyframes": [{"pan": 10, "duration": 30}]})", {});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_THAT(run.result.err,
                testing::EndsWith(": keyframe 1: a move takes 0.1 to 25.5 seconds, not 30\n"));
    EXPECT_THAT(run.result.err, Not(HasSubstr("connected")));
    // No frames means the simulator was never connected to.
    EXPECT_TRUE(run.frames.empty());
}

// ---------------------------------------------------------------------------------------------
// The live status line: runs the program with standard error on a terminal and standard output
// into a pipe.

RunResult run_with_terminal_stderr(const std::vector<std::string>& args) {
    // Standard error goes to a terminal while standard output stays a pipe, so only standard error
    // may get the status line.
    return run_vizizaru({.args = args,
                         .env = {{"TERM", "xterm"}, {"ZARVO_OWN_PERMISSION", "1"}},
                         .err_on_terminal = true});
}

TEST(PlayCommand, LiveStatusLineOnATerminalNeverReachesStandardOutput) {
    TempDir dir;
    const auto program = dir.write("program.json", kTwoKeyframes);
    auto run = run_with_terminal_stderr({"--simulate", "play", program});
    EXPECT_EQ(run.status, 0);
    const auto lines = run.out_lines();
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "keyframe 1/2: pan 10, tilt -5 over 0.5 s");
    // Neither escape sequences nor carriage returns leak into standard output.
    EXPECT_THAT(run.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(run.out, Not(HasSubstr("\r")));
    // The status line: time into the program against its total, and the current keyframe.
    EXPECT_THAT(run.err, HasSubstr("0:00 / 0:02  keyframe 1/2 moving"));
    EXPECT_THAT(run.err, HasSubstr("keyframe 1/2 holding"));
    EXPECT_THAT(run.err, HasSubstr("keyframe 2/2 moving"));
    // It is cleared at the end: the terminal ends with the erase, nothing left on the line.
    EXPECT_THAT(run.err, testing::EndsWith("\r\x1b[K"));

    // With --json the terminal gets nothing but what standard error always gets.
    auto json = run_with_terminal_stderr({"--simulate", "--json", "play", program});
    EXPECT_EQ(json.status, 0);
    // With --json the terminal gets neither a status line nor the announcement.
    EXPECT_EQ(json.err, "");
}

}  // namespace
