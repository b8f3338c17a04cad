// `vizizaru play PROGRAM --on-arrival COMMAND` against the simulated gimbal: the command's runs
// and environment in order, holds longer and shorter than the command, a failing command, one
// past its limit, Ctrl-C during the command, a lost link, and the JSON events.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_report.hpp"
#include "sim_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing_support::run_vizizaru;
using testing_support::Signal;
using testing_support::TempDir;

// `vizizaru --simulate play PROGRAM --on-arrival COMMAND EXTRA…`, with $LOG a file the commands
// may append to.
struct ArrivalRun : e2e::SimRun {
    // Members are initialised after the SimRun base, so dir already exists here; the file lies in
    // the run's own directory and is handed to commands as $LOG.
    std::string log = dir.file("log.txt");
    // Only the absolute-move frames ("04/14") the simulator received, taken once the run is over,
    // so tests can time the gaps between keyframes.
    std::vector<sim_report::Received> moves;

    // The constructor performs the whole run, so by the time it returns result, frames and moves
    // are all filled.
    ArrivalRun(const std::string& program, const std::string& command,
               const std::vector<std::string>& extra = {}, std::vector<Signal> signals = {},
               std::string sim = "") {
        // Play's own options after the command's, the global ones anywhere.
        std::vector<std::string> args = {"play", dir.write("program.json", program), "--on-arrival",
                                         command};
        // Extra arguments come after the command, so "--on-arrival" must take exactly one value
        // and leave what follows to play's own options or the global ones.
        args.insert(args.end(), extra.begin(), extra.end());
        // The commands read LOG from the environment they inherit, which is how each one can
        // append to the shared file.
        run(args, {.sim = std::move(sim), .signals = std::move(signals), .env = {{"LOG", log}}});
        moves = sim_report::with(frames, "04/14");
    }

    // If no command wrote to the log, the file is missing, the stream fails and getline stops at
    // once, so the list is empty.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The simulator's t_us stamps give the time from a to b; this is negative if b came first.
std::chrono::microseconds between(const sim_report::Received& a, const sim_report::Received& b) {
    return std::chrono::microseconds(b.t_us - a.t_us);
}

// No process of the command's group is left: the pid a command wrote down is gone (or a zombie
// about to be reaped by init).
bool gone(pid_t pid) {
    // Up to 50 tries 100 ms apart, so about five seconds before the process counts as still alive.
    for (int i = 0; i < 50; ++i) {
        // Signal 0 only tests whether the pid exists. Other errors, such as EPERM, fall through to
        // the /proc check.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The state letter sits two characters past the last ')', which closes the command name.
        // Searching from the end skips any ')' inside the name. For "123 (sleep) Z ...", close is
        // 10 and text[12] is 'Z'. A missing file gives empty text and npos.
        const auto close = text.rfind(')');
        if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Each keyframe names one axis, so the attitude builds up: pan 10, then tilt -5, then roll 3. Only
// keyframe 2 has a hold.
const std::string kThree = R"({"version": 1, "name": "Three", "keyframes": [
    {"pan": 10, "duration": 0.3},
    {"tilt": -5, "duration": 0.3, "hold": 0.2},
    {"roll": 3, "duration": 0.3}]})";

// Appends "K/N pan tilt roll" to $LOG and prints "shot K" on the command's own output, which must
// land on standard error.
const std::string kLogEnvironment =
    R"(echo "$VIZIZARU_KEYFRAME/$VIZIZARU_KEYFRAMES $VIZIZARU_PAN $VIZIZARU_TILT $VIZIZARU_ROLL" )"
    R"(>> "$LOG"; echo "shot $VIZIZARU_KEYFRAME")";

TEST(PlayOnArrival, RunsAtEachArrivalWithTheKeyframeAndAttitudeInOrder) {
    ArrivalRun run(kThree, kLogEnvironment);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto lines = run.result.out_lines();
    // Eight lines: one move line per keyframe, a hold line for keyframe 2 only, an arrival line
    // after each keyframe, and the end report.
    ASSERT_EQ(lines.size(), 8u) << run.result.out;
    EXPECT_EQ(lines[0], "keyframe 1/3: pan 10 over 0.3 s");
    EXPECT_THAT(lines[1], MatchesRegex(R"(keyframe 1/3: on arrival: exit 0 after [0-9.]+ s)"));
    EXPECT_EQ(lines[2], "keyframe 2/3: tilt -5 over 0.3 s");
    EXPECT_EQ(lines[3], "keyframe 2/3: hold 0.2 s");
    EXPECT_THAT(lines[4], MatchesRegex(R"(keyframe 2/3: on arrival: exit 0 after [0-9.]+ s)"));
    EXPECT_EQ(lines[5], "keyframe 3/3: roll 3 over 0.3 s");
    EXPECT_THAT(lines[6], MatchesRegex(R"(keyframe 3/3: on arrival: exit 0 after [0-9.]+ s)"));
    EXPECT_EQ(sim_report::parse_end(lines[7]).value().status, "finished");

    // The command's own output goes to standard error, never into the results.
    EXPECT_THAT(run.result.out, Not(HasSubstr("shot")));
    // Standard error holds the connection line and then only the commands' output, in keyframe
    // order.
    EXPECT_THAT(run.result.err_lines(),
                ElementsAre(HasSubstr("connected to"), "shot 1", "shot 2", "shot 3"));

    // The environment: the keyframe, their number and the attitude last reported.
    const auto logged = run.log_lines();
    ASSERT_EQ(logged.size(), 3u);
    const std::vector<std::string> keyframes = {"1/3", "2/3", "3/3"};
    // The expected attitudes build up because earlier axes keep their angle; each reading is
    // allowed 2.5 degrees either way.
    const std::vector<std::vector<double>> near = {{10, 0, 0}, {10, -5, 0}, {10, -5, 3}};
    for (std::size_t i = 0; i < 3; ++i) {
        std::istringstream in(logged[i]);
        std::string keyframe;
        double pan = 0, tilt = 0, roll = 0;
        in >> keyframe >> pan >> tilt >> roll;
        // A line that does not hold a keyframe and three numbers stops the test here rather than
        // comparing the zero defaults.
        ASSERT_FALSE(in.fail()) << logged[i];
        EXPECT_EQ(keyframe, keyframes[i]);
        EXPECT_NEAR(pan, near[i][0], 2.5) << logged[i];
        EXPECT_NEAR(tilt, near[i][1], 2.5) << logged[i];
        EXPECT_NEAR(roll, near[i][2], 2.5) << logged[i];
    }
}

TEST(PlayOnArrival, JsonEventsForEachRun) {
    // Only keyframe 2's command exits 4, yet the run as a whole still ends with status 0.
    ArrivalRun run(kThree, R"(echo shot; [ "$VIZIZARU_KEYFRAME" != 2 ] || exit 4)", {"--json"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 8u) << run.result.out;
    std::vector<nlohmann::json> arrivals;
    for (const auto& line : lines) {
        auto value = nlohmann::json::parse(line);
        if (value.at("event") == "arrival") arrivals.push_back(value);
    }
    ASSERT_EQ(arrivals.size(), 3u);
    // Arrival events sit at the same positions as the text arrival lines, 1 and 4 here, after
    // keyframe 2's hold line.
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("event"), "arrival");
    EXPECT_EQ(nlohmann::json::parse(lines[4]).at("event"), "arrival");
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& a = arrivals[i];
        EXPECT_EQ(a.at("keyframe"), i + 1);
        EXPECT_EQ(a.at("of"), 3);
        EXPECT_EQ(a.at("exit"), i == 1 ? 4 : 0);
        EXPECT_EQ(a.at("result"), i == 1 ? "failed" : "ok");
        EXPECT_TRUE(a.at("signal").is_null());
        EXPECT_TRUE(a.at("error").is_null());
        EXPECT_TRUE(a.at("seconds").is_number_float());
        EXPECT_GE(a.at("seconds").get<double>(), 0);
    }
    // The prefix check pins the key order, alphabetical, and the null error field, not just the
    // values.
    EXPECT_THAT(lines[1], testing::StartsWith(R"({"error":null,"event":"arrival","exit":0,)"
                                              R"("keyframe":1,"of":3,"result":"ok","seconds":)"));
    EXPECT_EQ(nlohmann::json::parse(lines[7]).at("status"), "finished");
    // Standard error has the command's output alone: no warning text with --json.
    EXPECT_EQ(run.result.err, "shot\nshot\nshot\n");
}

TEST(PlayOnArrival, TheHoldLastsItsTimeAndUntilTheCommandEnds) {
    struct Case {
        double hold;
        std::string command;
        std::chrono::milliseconds at_least;  // from the first move to the second
    };
    const std::vector<Case> cases = {
        {1.5, "sleep 0.2", 300ms + 1500ms},  // the hold is longer
        {0.2, "sleep 1.5", 300ms + 1500ms},  // the command is longer
        {0, "sleep 1", 300ms + 1000ms},      // no hold: the command's time alone
    };
    for (const auto& c : cases) {
        // std::to_string writes six decimals, such as "1.500000", which is still a valid JSON
        // number.
        const std::string program = R"({"keyframes": [{"pan": 10, "duration": 0.3, "hold": )" +
                                    std::to_string(c.hold) + R"(}, {"pan": 0, "duration": 0.3}]})";
        ArrivalRun run(program, c.command);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.moves.size(), 2u) << c.command;
        // The gap is the 0.3 s move plus the longer of the hold and the command. For hold 0.2 with
        // sleep 1.5 that is at least 300 + 1500 = 1800 ms.
        const auto gap = between(run.moves[0], run.moves[1]);
        EXPECT_GE(gap, c.at_least) << c.command;
        EXPECT_LT(gap, c.at_least + 3s) << c.command;  // nothing waits on top of both
    }
}

TEST(PlayOnArrival, AFailingCommandIsAWarningAndTheProgramGoesOn) {
    const std::string program =
        R"({"keyframes": [{"pan": 10, "duration": 0.2}, {"pan": 0, "duration": 0.2}]})";
    // Keyframe 1's command exits 3, and keyframe 2's shell kills itself with SIGKILL, so it is
    // reported as signal 9. Both are only warnings: the second move still goes out and the status
    // is 0.
    ArrivalRun run(program, R"([ "$VIZIZARU_KEYFRAME" = 1 ] && exit 3; kill -9 $$)");
    EXPECT_EQ(run.result.status, 0);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 5u) << run.result.out;
    EXPECT_THAT(lines[1], MatchesRegex(R"(keyframe 1/2: on arrival: exit 3 after [0-9.]+ s)"));
    EXPECT_THAT(lines[3], MatchesRegex(R"(keyframe 2/2: on arrival: signal 9 after [0-9.]+ s)"));
    EXPECT_EQ(sim_report::parse_end(lines[4]).value().status, "finished");
    EXPECT_THAT(run.result.err_lines(),
                ElementsAre(HasSubstr("connected to"),
                            "warning: keyframe 1/2: the arrival command failed (exit 3)",
                            "warning: keyframe 2/2: the arrival command failed (signal 9)"));
    EXPECT_EQ(run.moves.size(), 2u);
}

TEST(PlayOnArrival, ACommandPastItsLimitIsEndedWithItsGroupAndReported) {
    const std::string program =
        R"({"keyframes": [{"pan": 10, "duration": 0.2}, {"pan": 0, "duration": 0.2}]})";
    struct Case {
        std::string command;
        std::string ending;                  // how it ended
        std::chrono::milliseconds at_least;  // from the first move to the second
    };
    // The second case ignores SIGTERM (and so does its sleep): SIGKILL after the grace.
    const std::vector<Case> cases = {
        {R"(sleep 30 & echo $! >> "$LOG"; wait)", "signal 15", 200ms + 500ms},
        {R"(trap '' TERM; sleep 30 & echo $! >> "$LOG"; wait)", "signal 9", 200ms + 2500ms},
    };
    for (const auto& c : cases) {
        // Both keyframes run the command and both pass the limit; the warning count checks only
        // keyframe 1's warning, which must appear exactly once.
        ArrivalRun run(program, c.command, {"--arrival-timeout", "0.5"});
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        const auto lines = run.result.out_lines();
        ASSERT_EQ(lines.size(), 5u) << run.result.out;
        EXPECT_THAT(lines[1],
                    MatchesRegex("keyframe 1/2: on arrival: ended at the 0.5 s limit \\(" +
                                 c.ending + "\\) after [0-9.]+ s"));
        EXPECT_EQ(sim_report::parse_end(lines[4]).value().status, "finished");
        const auto err = run.result.err_lines();
        EXPECT_EQ(std::count(err.begin(), err.end(),
                             "warning: keyframe 1/2: the arrival command ran past 0.5 s and was "
                             "ended"),
                  1);
        ASSERT_EQ(run.moves.size(), 2u);
        const auto gap = between(run.moves[0], run.moves[1]);
        EXPECT_GE(gap, c.at_least) << c.command;
        EXPECT_LT(gap, c.at_least + 5s) << c.command;
        // Each keyframe's command logs the pid of its background sleep, so there are two pids.
        // Both must be gone, which shows the whole group was ended and not only the shell.
        const auto pids = run.log_lines();
        ASSERT_EQ(pids.size(), 2u);
        for (const auto& pid : pids) EXPECT_TRUE(gone(std::stoi(pid))) << c.command;
    }
}

TEST(PlayOnArrival, ASignalDuringTheCommandEndsItAndTheRun) {
    const std::string program = R"({"keyframes": [{"pan": 10, "duration": 0.2, "hold": 1},
                                                  {"pan": 0, "duration": 0.2}]})";
    struct Case {
        int signo;
        bool json;
        int status;
    };
    const std::vector<Case> cases = {
        {SIGINT, false, 0}, {SIGINT, true, 0}, {SIGTERM, false, 143}, {SIGHUP, true, 129}};
    // The signal comes 300 ms after the command prints "started". SIGINT ends the run with status
    // 0, the others with 128 plus their number. In every case the command itself is stopped with
    // SIGTERM (signal 15).
    for (const auto& [signo, json, status] : cases) {
        ArrivalRun run(program, R"(sleep 30 & echo $! >> "$LOG"; echo started; wait)",
                       json ? std::vector<std::string>{"--json"} : std::vector<std::string>{},
                       {Signal{.signo = signo, .when_output_contains = "started", .after = 300ms}});
        EXPECT_EQ(run.result.status, status) << run.result.err;
        EXPECT_LT(run.result.elapsed, 10s);
        const auto lines = run.result.out_lines();
        // Four lines: keyframe 1's move, its 1 s hold, the arrival ended by the stop, and the end
        // report.
        ASSERT_EQ(lines.size(), 4u) << run.result.out;
        if (json) {
            const auto arrival = nlohmann::json::parse(lines[2]);
            EXPECT_EQ(arrival.at("result"), "stopped");
            EXPECT_EQ(arrival.at("signal"), 15);
            EXPECT_EQ(nlohmann::json::parse(lines[3]).at("status"), "stopped");
        } else {
            EXPECT_THAT(lines[2], MatchesRegex(R"(keyframe 1/2: on arrival: ended by the stop )"
                                               R"(\(signal 15\) after [0-9.]+ s)"));
            EXPECT_EQ(sim_report::parse_end(lines[3]).value().status, "stopped");
            EXPECT_THAT(run.result.err, Not(HasSubstr("warning")));
        }
        EXPECT_EQ(run.moves.size(), 1u);  // nothing after the stop
        const auto pids = run.log_lines();
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_TRUE(gone(std::stoi(pids[0])));
    }
}

// A command that ignores SIGTERM is still in its grace when a second Ctrl-C ends the tool at
// once: its group goes with the tool.
TEST(PlayOnArrival, ASecondCtrlCLeavesNoCommandBehind) {
    // The second signal comes 600 ms after the first, while the command, which ignores SIGTERM, is
    // still in its grace. Status 130 matches SIGINT.
    ArrivalRun run(R"({"keyframes": [{"pan": 10, "duration": 0.2, "hold": 1}]})",
                   R"(trap '' TERM; sleep 30 & echo $! >> "$LOG"; echo started; wait)", {},
                   {Signal{.when_output_contains = "started", .after = 300ms},
                    Signal{.when_output_contains = "started", .after = 900ms}});
    EXPECT_EQ(run.result.status, 130) << run.result.err;
    EXPECT_LT(run.result.elapsed, 10s);
    const auto pids = run.log_lines();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(gone(std::stoi(pids[0])));
}

// The simulator drops the link 1.5 s in, while keyframe 1's command is still sleeping. The run
// ends with status 1, the disconnect as the last error line, and the background sleep gone.
TEST(PlayOnArrival, LossOfTheLinkDuringTheCommandEndsItAndTheRun) {
    ArrivalRun run(R"({"keyframes": [{"pan": 10, "duration": 0.2}, {"pan": 0, "duration": 0.2}]})",
                   R"(sleep 30 & echo $! >> "$LOG"; wait)", {}, {}, "disconnect-after=1.5");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_LT(run.result.elapsed, 10s);
    EXPECT_EQ(run.result.err_lines().back(), "vizizaru: the gimbal disconnected");
    const auto pids = run.log_lines();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(gone(std::stoi(pids[0])));
}

TEST(PlayOnArrival, BadOptionsAreRefusedBeforeConnecting) {
    TempDir dir;
    const std::string program =
        dir.write("p.json", R"({"keyframes": [{"pan": 1, "duration": 1}]})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the first line
    };
    // Value checks fail with status 1, and parse errors with status 2 followed by usage text; this
    // is why only the first line of standard error is compared. No case may get as far as
    // connecting.
    const std::vector<Case> cases = {
        {{"--on-arrival", "true", "--arrival-timeout", "0"},
         1,
         "vizizaru: --arrival-timeout must be a positive number of seconds"},
        {{"--on-arrival", "true", "--arrival-timeout", "nan"},
         1,
         "vizizaru: --arrival-timeout must be a positive number of seconds"},
        {{"--arrival-timeout", "5"}, 2, "error: --arrival-timeout requires --on-arrival"},
        {{"--on-arrival", " "}, 2, "error: --on-arrival: the command is empty"},
        {{"--on-arrival"}, 2, "error: --on-arrival: 1 required COMMAND missing"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--simulate", "play", program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_vizizaru({.args = args});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err_lines().empty());
        EXPECT_EQ(r.err_lines().front(), c.err);
        EXPECT_THAT(r.err, Not(HasSubstr("connected")));
    }
}

}  // namespace
