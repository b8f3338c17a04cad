// `vizizaru record` as a person uses it: keys sent to a terminal (tmux), the screen read back,
// and what the simulated gimbal received (its report) and the saved file checked.

#include <signal.h>
#include <sys/types.h>

#include <cstring>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_report.hpp"
#include "terminal.hpp"

namespace {

using namespace std::chrono_literals;
using Session = e2e::Terminal;
using testing_support::TempDir;

// One absolute move as the gimbal received it.
struct Move {
    // Runs `vizizaru --simulate record` inside a terminal session, sends key names, and polls the
    // screen text until a condition holds. The simulator writes a report file whose path is given
    // through ZARVO_SIM. moves() reads that file, keeps the 04/14 frames and decodes each into a
    // Move: three little-endian signed 16-bit values in tenths of a degree (pan, roll, tilt), the
    // axis byte, and the move time in tenths of a second. The fixture's start() adds the command
    // words and the report setting, and waits for the zero attitude line, so each test begins
    // connected. Tests then check the screen, the decoded moves and the saved program file.
    double pan = 0, roll = 0, tilt = 0;
    int axes = 0;        // the axis byte: 0x01 when all three are given
    double seconds = 0;  // the move time
    std::int64_t t_us = 0;
};

// Each byte takes three characters of the hex string, two digits and a space, so byte i starts at
// i*3. In "64 00 ce", byte 2 starts at 6 and parses as 206.
int byte_at(const std::string& hex, std::size_t i) {
    return std::stoi(hex.substr(i * 3, 2), nullptr, 16);
}

double tenths_at(const std::string& hex, std::size_t i) {
    // The low byte comes first. The cast to int16_t makes 0xffce into -50, which divides to -5.0.
    const auto raw = static_cast<std::int16_t>(byte_at(hex, i) | (byte_at(hex, i + 1) << 8));
    return raw / 10.0;
}

std::vector<Move> moves(const std::string& report) {
    std::vector<Move> out;
    for (const auto& f : sim_report::with(sim_report::read(report), "04/14")) {
        // Pan is read at byte 0, roll at 2, tilt at 4, the axis byte at 6, and the move time at
        // byte 7 in tenths; t_us is the frame's arrival time.
        out.push_back({tenths_at(f.payload, 0), tenths_at(f.payload, 2), tenths_at(f.payload, 4),
                       byte_at(f.payload, 6), byte_at(f.payload, 7) / 10.0, f.t_us});
    }
    return out;
}

nlohmann::json saved(const std::string& path) {
    // read_file and then parse; a file that is not JSON makes the parse throw.
    return nlohmann::json::parse(testing_support::read_file(path));
}

// The line of the screen that starts with `prefix` (after spaces), or empty.
std::string line_with(const std::string& screen, const std::string& prefix) {
    // Walks the screen line by line and compares the prefix after any leading spaces; the match is
    // returned without its indentation.
    std::size_t start = 0;
    while (start < screen.size()) {
        const auto end = screen.find('\n', start);
        // On the last line, with no newline after it, end is npos and substr takes the rest of the
        // screen.
        std::string line = screen.substr(start, end == std::string::npos ? end : end - start);
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, prefix.size(), prefix) == 0)
            return line.substr(first);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

auto attitude_is(const std::string& text) {
    return [text](const std::string& screen) {
        // The whole line must match, so "pan 3" does not also match a line showing "pan 30".
        return line_with(screen, "attitude  ") == "attitude  " + text;
    };
}

class Record : public ::testing::Test {
  protected:
    std::string report() const { return dir.file("report.json"); }
    std::vector<std::pair<std::string, std::string>> sim() const {
        // Tells the simulator where to write its report.
        return {{"ZARVO_SIM", "report=" + report()}};
    }
    std::unique_ptr<Session> start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--simulate", "record"});
        auto session = std::make_unique<Session>(dir, args, sim());
        // EXPECT rather than ASSERT because the function returns a value; a failure is recorded
        // but the session is still handed back.
        EXPECT_TRUE(session->wait_for(attitude_is("pan 0  tilt 0  roll 0")))
            << session->last_screen();
        return session;
    }
    // Each test gets its own folder for the program and the report.
    TempDir dir;
};

TEST_F(Record, NudgesMoveTheTargetFromTheLastTargetAndCoalesce) {
    const std::string program = dir.file("prog.json");
    auto s = start({program});
    // Three presses at once add up to three steps, sent as fewer moves than presses.
    s->keys({"Right", "Right", "Right"});
    // At the starting step each press moves one degree: three Right presses give pan 3.
    ASSERT_TRUE(s->wait_for(attitude_is("pan 3  tilt 0  roll 0"))) << s->last_screen();
    // After "+", each press moves two degrees: two Up presses take tilt 0 to 4 and "]" takes roll
    // 0 to 2.
    s->keys({"+", "Up", "Up", "]"});
    ASSERT_TRUE(s->wait_for(attitude_is("pan 3  tilt 4  roll 2"))) << s->last_screen();
    // A held key: its repeats come faster than moves go out.
    s->keys({"-", "-", "-"});
    ASSERT_TRUE(s->wait_for("step 0.1 deg")) << s->last_screen();
    // Twenty Left presses at 0.1 take pan from 3 to 1.
    s->keys({"Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left",
             "Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left"});
    ASSERT_TRUE(s->wait_for(attitude_is("pan 1  tilt 4  roll 2"))) << s->last_screen();
    // Down takes tilt 4 to 3.9 and three "[" take roll 2 to 1.7. The eight "+" only raise the step
    // to 30 and move nothing.
    s->keys({"Down", "[", "[", "[", "+", "+", "+", "+", "+", "+", "+", "+"});
    ASSERT_TRUE(s->wait_for("step 30 deg")) << s->last_screen();
    ASSERT_TRUE(s->wait_for(attitude_is("pan 1  tilt 3.9  roll 1.7"))) << s->last_screen();
    s->keys({"q"});
    ASSERT_EQ(s->wait_exit(), 0) << s->last_screen();
    EXPECT_TRUE(s->terminal_restored()) << s->screen();
    EXPECT_TRUE(s->screen().find("done: pan 1  tilt 3.9  roll 1.7") != std::string::npos)
        << s->screen();
    // Nothing recorded, nothing written.
    EXPECT_FALSE(std::filesystem::exists(program));

    const auto got = moves(report());
    ASSERT_FALSE(got.empty());
    // Counts the moves sent after pan dropped below 3, during the twenty Left presses; coalescing
    // must keep that under 10.
    std::size_t while_going_left = 0;
    for (const Move& m : got) while_going_left += m.pan < 3;
    EXPECT_LT(while_going_left, 10u) << "20 presses at once are coalesced";
    const Move& last = got.back();
    // Exact equality holds because 39 / 10.0 and the literal 3.9 round to the same double, as do
    // 10 / 10.0 and 1.
    EXPECT_EQ(last.pan, 1);
    EXPECT_EQ(last.tilt, 3.9);
    EXPECT_EQ(last.roll, 1.7);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].axes, 0x01) << "move " << i << " gives all three axes";
        // No move is shorter than 0.1 s.
        EXPECT_GE(got[i].seconds, 0.1);
        // Targets only ever come from presses: pan 1 to 3, tilt 0 to 4, roll 0 to 2.
        EXPECT_TRUE(got[i].pan >= 1 && got[i].pan <= 3) << got[i].pan;
        if (i > 0) {
            // One move frame per 50 ms at most (a little less between arrivals: the radio).
            EXPECT_GE(got[i].t_us - got[i - 1].t_us, 40'000) << "move " << i;
        }
    }
}

TEST_F(Record, ThreeKeyframesAreSavedWhereTheGimbalStood) {
    const std::string program = dir.file("shot.json");
    // Moves of 2 s, holds of 0.5 s, and a step of 10 degrees.
    auto s = start({program, "--duration", "2", "--hold", "0.5", "--step", "10"});
    // Enter records where the gimbal stands now, pan 0.
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 1 added")) << s->last_screen();
    // Three Right presses at 10 make pan 30, and Up makes tilt 10.
    s->keys({"Right", "Right", "Right", "Up", "Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 2 added")) << s->last_screen();
    // After "-" the step is 5 degrees, as the listing below shows: pan 30 to 25, tilt 10 to 0 in
    // two Down presses, and roll 0 to 5.
    s->keys({"-", "Left", "Down", "Down", "]", "Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 3 added")) << s->last_screen();
    const auto shown = s->screen();
    EXPECT_NE(shown.find(" 1. pan 0, tilt 0, roll 0 over 2 s, hold 0.5 s"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(" 2. pan 30, tilt 10, roll 0 over 2 s, hold 0.5 s"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(" 3. pan 25, tilt 0, roll 5 over 2 s, hold 0.5 s"), std::string::npos)
        << shown;
    s->keys({"s"});
    // "s" saves all three keyframes to the given path.
    ASSERT_TRUE(s->wait_for("saved 3 keyframes to " + program)) << s->last_screen();
    s->keys({"q"});
    ASSERT_EQ(s->wait_exit(), 0) << s->last_screen();
    EXPECT_TRUE(s->terminal_restored());

    // The file holds the positions the gimbal was sent to (and reported), with the options'
    // duration and hold, and a name from the file's.
    const auto file = saved(program);
    // Every keyframe stores all three axes and the options' duration and hold as doubles, and the
    // name is the file's base name.
    EXPECT_EQ(file, nlohmann::json::parse(R"({"version":1,"name":"shot","keyframes":[
        {"pan":0.0,"tilt":0.0,"roll":0.0,"duration":2.0,"hold":0.5},
        {"pan":30.0,"tilt":10.0,"roll":0.0,"duration":2.0,"hold":0.5},
        {"pan":25.0,"tilt":0.0,"roll":5.0,"duration":2.0,"hold":0.5}]})"));
    const auto got = moves(report());
    ASSERT_GE(got.size(), 2u);
    const Move& last = got.back();
    // The saved third keyframe equals the last move sent, exactly.
    EXPECT_EQ(file["keyframes"][2]["pan"].get<double>(), last.pan);
    EXPECT_EQ(file["keyframes"][2]["tilt"].get<double>(), last.tilt);
    EXPECT_EQ(file["keyframes"][2]["roll"].get<double>(), last.roll);

    auto check = testing_support::run_vizizaru({.args = {"play", program, "--check"}});
    EXPECT_EQ(check.status, 0) << check.err;
    // 3 × (2 + 0.5) = 7.5 s, and the saved file loads under the same checks as play.
    EXPECT_EQ(check.out_lines().at(0), "shot: 3 keyframes, 7.5 s");
    // Nothing left beside the file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Record, AppendsToAnExistingProgramAndEditsTheLastKeyframe) {
    const std::string program =
        dir.write("sweep.json",
                  R"({"version":1,"name":"Sweep","keyframes":[{"pan":-90,"tilt":10,"duration":5},)"
                  R"({"pan":90,"duration":10,"hold":2}]})");
    auto s = start({program});
    // The heading shows how many keyframes the existing file already holds.
    ASSERT_TRUE(s->wait_for("record " + program + ": 2 keyframes")) << s->last_screen();
    // One Right press at the starting step gives pan 1, appended as keyframe 3.
    s->keys({"Right", "Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 3 added")) << s->last_screen();
    // "d" edits the duration of the last keyframe; 30 is refused with the same range message play
    // uses, and the keyframe stays as it was.
    s->keys({"d"});
    s->type("30");
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 3 unchanged: a move takes 0.1 to 25.5 seconds, not 30"))
        << s->last_screen();
    s->keys({"d"});
    s->type("2.5");
    // Enter sets the duration to 2.5, then "h" edits the hold. "1x" with the x erased by BSpace
    // leaves 1.
    s->keys({"Enter", "h"});
    s->type("1x");
    s->keys({"BSpace", "Enter"});
    ASSERT_TRUE(s->wait_for(" 3. pan 1, tilt 0, roll 0 over 2.5 s, hold 1 s")) << s->last_screen();
    // A keyframe added and deleted again leaves no trace.
    s->keys({"Up", "Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 4 added")) << s->last_screen();
    s->keys({"x"});
    // "x" deletes the keyframe just added.
    ASSERT_TRUE(s->wait_for("keyframe 4 deleted")) << s->last_screen();
    s->keys({"q"});
    ASSERT_EQ(s->wait_exit(), 0) << s->last_screen();

    // On quitting, the file holds the edited third keyframe and not the deleted fourth. The first
    // keyframe now has an explicit hold of 0, and the second still has no tilt or roll.
    EXPECT_EQ(saved(program), nlohmann::json::parse(R"({"version":1,"name":"Sweep","keyframes":[
        {"pan":-90.0,"tilt":10.0,"duration":5.0,"hold":0.0},
        {"pan":90.0,"duration":10.0,"hold":2.0},
        {"pan":1.0,"tilt":0.0,"roll":0.0,"duration":2.5,"hold":1.0}]})"));
}

TEST_F(Record, QuittingWithUnsavedKeyframesAsksFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> quit;    // the key that asks
        std::vector<std::string> answer;  // after "n" has gone back once
        // Whether the program file should exist once the session has ended.
        bool written;
    };
    const std::vector<Case> cases = {
        {"Esc then y discards", {"Escape"}, {"y"}, false},
        {"Ctrl-C then y discards", {"C-c"}, {"y"}, false},
        {"Esc then s saves", {"Escape"}, {"s"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so one case's saved file cannot satisfy another.
        TempDir case_dir;
        const std::string program = case_dir.file("p.json");
        Session s(case_dir, {"--simulate", "record", program});
        ASSERT_TRUE(s.wait_for(attitude_is("pan 0  tilt 0  roll 0"))) << s.last_screen();
        s.keys({"Enter"});
        ASSERT_TRUE(s.wait_for("keyframe 1 added")) << s.last_screen();
        s.keys(c.quit);
        ASSERT_TRUE(s.wait_for("Changes not saved")) << s.last_screen();
        // "n" goes back to recording. The wait for the prompt to disappear makes the second quit
        // key a new request.
        s.keys({"n"});
        ASSERT_TRUE(s.wait_for([](const std::string& screen) {
            return screen.find("Changes not saved") == std::string::npos;
        })) << s.last_screen();
        s.keys(c.quit);
        ASSERT_TRUE(s.wait_for("Changes not saved")) << s.last_screen();
        s.keys(c.answer);
        ASSERT_EQ(s.wait_exit(), 0) << s.last_screen();
        EXPECT_TRUE(s.terminal_restored());
        EXPECT_EQ(std::filesystem::exists(program), c.written);
    }
    // Nothing recorded: Esc quits at once.
    auto s = start({dir.file("none.json")});
    s->keys({"Escape"});
    ASSERT_EQ(s->wait_exit(), 0) << s->last_screen();
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.json")));
}

// The move of the nudge is long enough to be caught under way.
void start_long_nudge(Session& s) {
    // With the step raised by the four "+", the four Right presses aim at pan 120, far enough that
    // the attitude can be read between 5 and 100 while the gimbal is still on its way.
    s.keys({"+", "+", "+", "+", "Right", "Right", "Right", "Right"});
    ASSERT_TRUE(s.wait_for([](const std::string& screen) {
        const std::string line = line_with(screen, "attitude  pan ");
        if (line.empty()) return false;
        // Adding 14 skips "attitude  pan ", which is 14 characters, leaving the number.
        const double pan = std::atof(line.c_str() + 14);
        return pan > 5 && pan < 100;
    })) << s.last_screen();
}

TEST_F(Record, CtrlCDuringANudgeHoldsTheGimbalWhereItIs) {
    auto s = start({dir.file("p.json")});
    start_long_nudge(*s);
    s->keys({"C-c"});
    ASSERT_EQ(s->wait_exit(), 0) << s->last_screen();
    EXPECT_TRUE(s->terminal_restored());
    const auto got = moves(report());
    ASSERT_GE(got.size(), 2u);
    // The second-to-last move is the nudge to 120; the last is the 0.1 s hold somewhere short of
    // it.
    EXPECT_EQ(got[got.size() - 2].pan, 120);
    EXPECT_EQ(got.back().seconds, 0.1) << "the hold move";
    EXPECT_GT(got.back().pan, 0);
    EXPECT_LT(got.back().pan, 120);
}

TEST_F(Record, SignalsFromOutsideHoldSaveAndRestoreTheTerminal) {
    struct Case {
        int signo;
        int status;
    };
    // Each status is 128 plus the signal number: 2 gives 130, 15 gives 143, and 1 gives 129.
    for (const auto& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        SCOPED_TRACE(strsignal(c.signo));
        TempDir case_dir;
        const std::string program = case_dir.file("p.json");
        const std::string report = case_dir.file("report.json");
        Session s(case_dir, {"--simulate", "record", program}, {{"ZARVO_SIM", "report=" + report}});
        ASSERT_TRUE(s.wait_for(attitude_is("pan 0  tilt 0  roll 0"))) << s.last_screen();
        s.keys({"Enter"});
        ASSERT_TRUE(s.wait_for("keyframe 1 added")) << s.last_screen();
        start_long_nudge(s);
        // command_pid gives the pid of the program running in the session, when it can be found.
        auto pid = s.command_pid();
        ASSERT_TRUE(pid);
        ::kill(*pid, c.signo);
        ASSERT_EQ(s.wait_exit(), c.status) << s.last_screen();
        EXPECT_TRUE(s.terminal_restored()) << s.screen();
        // The keyframe the user did not choose to drop is saved, whole.
        EXPECT_NE(s.screen().find("saved 1 keyframes to " + program), std::string::npos);
        EXPECT_NE(s.screen().find("stopped: pan "), std::string::npos) << s.screen();
        const auto got = moves(report);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.back().seconds, 0.1) << "the hold move";
        EXPECT_LT(got.back().pan, 120);
        // The file saved on the way out passes play's checks.
        auto check = testing_support::run_vizizaru({.args = {"play", program, "--check"}});
        EXPECT_EQ(check.status, 0) << check.err;
    }
}

TEST_F(Record, ASecondSignalDuringTheWindDownEndsAtOnceAndStillRestoresTheTerminal) {
    // Without acknowledgements every move waits 2.4 s for them: the wind-down's hold too.
    Session s(dir, {"--simulate", "record", dir.file("p.json")},
              {{"ZARVO_SIM", "no-ack,report=" + report()}});
    ASSERT_TRUE(s.wait_for(attitude_is("pan 0  tilt 0  roll 0"))) << s.last_screen();
    start_long_nudge(s);
    auto pid = s.command_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGINT);
    // The first signal starts the wind-down. The second comes 300 ms later, inside the hold's 2.4
    // s wait for an acknowledgement.
    std::this_thread::sleep_for(300ms);
    ::kill(*pid, SIGTERM);
    // 143 is the status for the second signal, SIGTERM.
    ASSERT_EQ(s.wait_exit(), 143) << s.last_screen();
    EXPECT_TRUE(s.terminal_restored()) << s.screen();
}

TEST_F(Record, CtrlCDuringAPlaybackStopsItAndRecordingGoesOn) {
    const std::string program = dir.file("p.json");
    // 4 s moves and a 30 degree step, so a playback move is slow enough to catch.
    auto s = start({program, "--duration", "4", "--step", "30"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 1 added")) << s->last_screen();
    // Three Right presses at 30 give pan 90 for keyframe 2.
    s->keys({"Right", "Right", "Right", "Enter"});
    ASSERT_TRUE(s->wait_for("keyframe 2 added")) << s->last_screen();
    // "p" plays the program from keyframe 1, which first moves the gimbal from pan 90 back to 0.
    s->keys({"p"});
    // Back to keyframe 1 (pan 0) from pan 90 over 4 s: stopped on the way.
    ASSERT_TRUE(s->wait_for([](const std::string& screen) {
        const std::string line = line_with(screen, "attitude  pan ");
        // Requires both the playback heading and a pan between 5 and 85, so the signal lands in
        // the middle of the move back.
        if (line.empty() || screen.find("playing keyframe 1/2") == std::string::npos) return false;
        const double pan = std::atof(line.c_str() + 14);
        return pan > 5 && pan < 85;
    })) << s->last_screen();
    s->keys({"C-c"});
    ASSERT_TRUE(s->wait_for("playback stopped")) << s->last_screen();
    // Nudges go on from where the playback left the gimbal, once it is still.
    std::string still;
    // Reads the attitude line every 300 ms until two reads agree, at most 100 times, so the nudge
    // starts from a still gimbal.
    for (int i = 0; i < 100; ++i) {
        const std::string line = line_with(s->screen(), "attitude  ");
        if (line == still) break;
        still = line;
        std::this_thread::sleep_for(300ms);
    }
    // Adding 14 skips "attitude  pan " to leave the stopped pan.
    const double stopped_at = std::atof(still.c_str() + 14);
    // Up at the 30 degree step aims at tilt 30.
    s->keys({"Up"});
    ASSERT_TRUE(s->wait_for([](const std::string& screen) {
        return line_with(screen, "attitude  ").find("tilt 30  roll 0") != std::string::npos;
    })) << s->last_screen();
    s->keys({"q"});
    ASSERT_EQ(s->wait_exit(), 0) << s->last_screen();

    const auto got = moves(report());
    // The playback's first move, its hold, then the nudge from the held place.
    ASSERT_GE(got.size(), 3u);
    // The last three moves are the playback's move, the hold from Ctrl-C, and the nudge.
    const Move& playback = got[got.size() - 3];
    const Move& hold = got[got.size() - 2];
    const Move& nudge = got.back();
    EXPECT_EQ(playback.pan, 0);
    EXPECT_EQ(playback.seconds, 4);
    EXPECT_EQ(hold.seconds, 0.1);
    EXPECT_GT(hold.pan, 0);
    EXPECT_LT(hold.pan, 90);
    // The nudge keeps the held pan exactly and changes only tilt.
    EXPECT_EQ(nudge.pan, stopped_at);
    EXPECT_EQ(hold.pan, stopped_at);
    EXPECT_EQ(nudge.tilt, 30);
    // The file holds the two recorded keyframes; stopping the playback added none.
    EXPECT_EQ(saved(program)["keyframes"].size(), 2u);
}

TEST_F(Record, RefusedWithoutATerminalOrWithJson) {
    const std::string program = dir.file("p.json");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Both refusals exit with status 2 and only a message on standard error.
    const std::vector<Case> cases = {
        {{"--simulate", "record", program},
         "vizizaru: record needs a terminal: standard input and standard output must be one"},
        {{"--simulate", "--json", "record", program},
         "vizizaru: record draws its display on the terminal; --json doesn't apply"},
    };
    for (const auto& c : cases) {
        auto r = testing_support::run_vizizaru({.args = c.args, .env = sim()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.out, "");
        // No report file means the simulator was never connected.
        EXPECT_FALSE(std::filesystem::exists(report())) << "nothing connected";
        EXPECT_FALSE(std::filesystem::exists(program));
    }
}

TEST_F(Record, BadSettingsAndBadFilesAreRefusedBeforeConnecting) {
    // A program with an empty keyframe list fails to load.
    const std::string broken = dir.write("broken.json", R"({"keyframes":[]})");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{broken}, "vizizaru: " + broken + ": the program has no keyframes"},
        {{dir.file("new.json"), "--duration", "30"},
         "vizizaru: --duration: a move takes 0.1 to 25.5 seconds, not 30"},
        {{dir.file("new.json"), "--hold", "4000"},
         "vizizaru: --hold: hold is 0 to 3600 seconds, not 4000"},
        {{dir.file("new.json"), "--step", "0"},
         "vizizaru: --step is a number of degrees above 0 and at most 360, not 0"},
        {{dir.file("missing/new.json")},
         "vizizaru: can't save " + dir.file("missing/new.json") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--simulate", "record"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Session s(dir, args, sim());
        // Each bad setting or file ends the session with status 1, and its message is left on the
        // screen.
        EXPECT_EQ(s.wait_exit(), 1) << s.last_screen();
        EXPECT_NE(s.screen().find(c.message), std::string::npos) << s.screen();
        EXPECT_TRUE(s.terminal_restored());
    }
    // None of the cases connected, since no report was written.
    EXPECT_FALSE(std::filesystem::exists(report())) << "nothing connected";
    // The refused file is left exactly as it was.
    EXPECT_EQ(testing_support::read_file(broken), R"({"keyframes":[]})");
}

}  // namespace
