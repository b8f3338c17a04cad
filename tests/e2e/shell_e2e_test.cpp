// `vizizaru shell` with scripts piped in, against the simulated gimbal: one connection for many
// commands, the error policy, the JSON `done` lines, `stop` at its places, the end of input,
// the loss of the link and the reconnection, and a script longer than the line queue.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
using testing::HasSubstr;
using testing::Not;
using testing_support::RunOptions;
using testing_support::Signal;
using testing_support::TempDir;
using testing_support::Write;

// The stderr announcement that starts each connection; also used as the output that triggers
// delayed writes and signals.
const std::string kConnected = "connected to Zarvo-SC";
// The exact payload of the speed frame that `speed --pan 20` sends, matched in the simulator's
// frame report.
const std::string kSpeedPan20 = "c8 00 00 00 00 00 80";

// One keyframe whose move takes 5 s: long enough to be stopped in the middle.
const std::string kSlowProgram = R"({"version": 1, "name": "Slow", "keyframes": [
    {"pan": 60, "duration": 5}]})";
// Two 0.2 s keyframes, so playing it sends two move frames. It is also the text the FIFO writer
// sends.
const std::string kShortProgram = R"({"version": 1, "name": "Short", "keyframes": [
    {"pan": 5, "duration": 0.2}, {"tilt": 5, "duration": 0.2}]})";

// `vizizaru --simulate GLOBALS shell SHELL_ARGS` in the run's directory, beside the two programs.
struct ShellRun : e2e::SimRun {
    // Builds the argument list as globals, then `shell`, then the shell's own arguments. It writes
    // both programs into the run's directory, and in_dir makes relative names such as short.json
    // resolve there. keep_input_open leaves stdin open after the last write, so the end of input
    // cannot end the session first.
    ShellRun(std::vector<std::string> globals, const std::vector<std::string>& shell_args,
             std::vector<Write> input, std::string sim = "", std::vector<Signal> signals = {},
             bool keep_input_open = false) {
        globals.push_back("shell");
        globals.insert(globals.end(), shell_args.begin(), shell_args.end());
        dir.write("slow.json", kSlowProgram);
        dir.write("short.json", kShortProgram);
        run(globals, {.sim = std::move(sim),
                      .signals = std::move(signals),
                      .input = std::move(input),
                      .keep_input_open = keep_input_open,
                      .in_dir = true});
    }

    // Keeps only the objects that carry a "done" key, in output order, which is one per script
    // line that was handled.
    std::vector<nlohmann::json> done() const {
        std::vector<nlohmann::json> out;
        for (auto& o : objects())
            if (o.contains("done")) out.push_back(o);
        return out;
    }
};

// A single write with no trigger, so the whole script is piped in at once.
std::vector<Write> script(std::string text) {
    return {Write{std::move(text)}};
}

// Expected done lines are compared as whole objects, so a done line with any extra or missing key
// fails. nlohmann::json object equality does not depend on the order of keys.
nlohmann::json ok(const std::string& command, int line) {
    return {{"done", command}, {"line", line}, {"ok", true}};
}

nlohmann::json failed(const std::string& command, int line, const std::string& error) {
    return {{"done", command}, {"error", error}, {"line", line}, {"ok", false}};
}

TEST(Shell, RunsAScriptInOrderOnOneConnection) {
    // The script covers a comment line, a blank line, a trailing comment and quoted arguments. Its
    // four move frames come from the two moves and the two keyframes of short.json.
    ShellRun run({}, {},
                 script("# a shot\n"
                        "move --pan 10 --seconds 0.2\n"
                        "\n"
                        "wait 0.2   # settle\n"
                        "move --tilt '-5' --seconds 0.2\n"
                        "play \"short.json\"\n"
                        "attitude\n"));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.connects, 1);
    const auto moves = sim_report::with(run.frames, "04/14");
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0].payload, "64 00 00 00 00 00 0d 02");  // pan 10 over 0.2 s
    // The second move starts at least 350 ms after the first: the 0.2 s move plus the 0.2 s wait,
    // with some slack for timing.
    EXPECT_GE(moves[1].t_us - moves[0].t_us, 350'000);       // the move, then the wait
    const auto lines = run.result.out_lines();
    // wait prints nothing in text mode, so stdout holds the two moves' ends, then play's progress
    // and its "finished" end, and last the attitude line.
    ASSERT_GE(lines.size(), 5u) << run.result.out;
    EXPECT_EQ(sim_report::parse_end(lines[0]).value().status, "done");
    EXPECT_EQ(sim_report::parse_end(lines[1]).value().status, "done");
    EXPECT_THAT(lines[2], HasSubstr("keyframe 1/2"));
    EXPECT_EQ(sim_report::parse_end(lines[lines.size() - 2]).value().status, "finished");
    EXPECT_THAT(lines.back(), testing::StartsWith("pan "));
    const auto err = run.result.err_lines();
    // A single connection means a single announcement, and nothing else reaches stderr.
    ASSERT_EQ(err.size(), 1u) << run.result.err;
    EXPECT_THAT(err[0], testing::StartsWith(kConnected));
}

TEST(Shell, AFailedCommandEndsAPipedSessionUnlessKeepGoing) {
    const std::string text =
        "move --pan 10 --seconds 0.2\n"
        "move --pan 10 --seconds 30\n"
        "move --pan 20 --seconds 0.2\n";
    ShellRun stops({}, {}, script(text));
    EXPECT_EQ(stops.result.status, 1);
    EXPECT_EQ(sim_report::with(stops.frames, "04/14").size(), 1u);
    EXPECT_THAT(stops.result.err, HasSubstr("vizizaru: "));
    EXPECT_THAT(stops.result.err, HasSubstr("the session ends at line 2"));

    ShellRun goes_on({}, {"--keep-going"}, script(text));
    EXPECT_EQ(goes_on.result.status, 1);
    EXPECT_EQ(sim_report::with(goes_on.frames, "04/14").size(), 2u);
    EXPECT_EQ(goes_on.result.out_lines().size(), 2u);

    // quit ends the session at once: the move after it is never sent, and the status is 0 because
    // nothing failed.
    ShellRun all_good({}, {"--keep-going"},
                      script("move --pan 10 --seconds 0.2\nquit\nmove --pan 20\n"));
    EXPECT_EQ(all_good.result.status, 0);
    EXPECT_EQ(sim_report::with(all_good.frames, "04/14").size(), 1u);  // nothing after quit
}

TEST(Shell, JsonDoneLinesForSuccessesAndEveryKindOfFailure) {
    ShellRun run({"--json"}, {"--keep-going"},
                 script("move --pan 10 --seconds 0.2\n"  // 1
                        "move 'unclosed\n"               // 2: cannot be split
                        "jump\n"                         // 3: no such command
                        "move --json --pan 5\n"          // 4: a global option
                        "speed --pan 10\n"               // 5: the parser's usage error
                        "move --pan 10 --seconds 30\n"   // 6: the command's own check
                        "play missing.json\n"            // 7: the program cannot be read
                        "wait soon\n"                    // 8: a session command's check
                        "attitude\n"                     // 9
                        "scan\n"                         // 10
                        "play short.json --check\n"      // 11
                        "help move\n"));                 // 12
    // In JSON mode even the connection announcement goes to stdout as an event, which leaves
    // stderr empty. One failure is enough for status 1.
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "");
    const auto done = run.done();
    // One done line for each of the twelve script lines, in order, whatever kind of failure each
    // one met.
    ASSERT_EQ(done.size(), 12u) << run.result.out;
    EXPECT_EQ(done[0], ok("move", 1));
    EXPECT_EQ(done[1], failed("move", 2, "a single quote is not closed"));
    EXPECT_EQ(done[2], failed("jump", 3, "unknown command 'jump'; `help` lists the commands"));
    EXPECT_EQ(done[3].at("error"),
              "--json is a global option: give it to the shell itself (vizizaru --json shell)");
    EXPECT_EQ(done[4].at("done"), "speed");
    EXPECT_THAT(done[4].at("error").get<std::string>(), HasSubstr("--seconds"));
    EXPECT_THAT(done[5].at("error").get<std::string>(), HasSubstr("0.1"));
    EXPECT_EQ(done[6].at("done"), "play");
    EXPECT_THAT(done[6].at("error").get<std::string>(), HasSubstr("missing.json"));
    EXPECT_EQ(done[7], failed("wait", 8, "invalid value 'soon': expected a number"));
    EXPECT_EQ(done[8], ok("attitude", 9));
    EXPECT_EQ(done[9].at("ok"), false);
    EXPECT_EQ(done[10], ok("play", 11));
    EXPECT_EQ(done[11], ok("help", 12));
    // Every line of standard output is JSON, help included.
    EXPECT_THAT(run.objects().at(run.objects().size() - 2).at("help").get<std::string>(),
                HasSubstr("--pan"));
    // Each command's own objects come before its done line, the connection first of all.
    const auto objects = run.objects();
    // The connection event comes first, then move's own objects (the accepted ack and its end),
    // then its done line.
    EXPECT_EQ(objects.at(0).at("event"), "connected");
    EXPECT_EQ(objects.at(1), (nlohmann::json{{"ack", "accepted"}, {"event", "moving"}}));
    EXPECT_EQ(objects.at(2).at("event"), "end");
    EXPECT_EQ(objects.at(3), ok("move", 1));
}

TEST(Shell, StopEndsTheRunningSpeedWithFiveStopFramesAndTheSessionGoesOn) {
    // The second write is held back until kConnected appears and then 500 ms more, so stop arrives
    // while the 10 s speed is still sending frames.
    ShellRun run(
        {}, {},
        {Write{"speed --pan 20 --seconds 10\n"}, Write{"stop\nattitude\n", kConnected, 500ms}});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto speeds = sim_report::with(run.frames, "04/0c", kSpeedPan20);
    const auto stops = sim_report::with(run.frames, "04/0c", sim_report::kStopPayload);
    // Speed frames repeat while the speed runs, so there is at least one and, since stop cuts it
    // short, fewer than 300. Every one of the five stop frames must come after the last speed
    // frame.
    ASSERT_GE(speeds.size(), 1u);
    EXPECT_LT(speeds.size(), 300u);
    ASSERT_EQ(stops.size(), 5u);
    EXPECT_GT(stops.front().t_us, speeds.back().t_us);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 2u) << run.result.out;
    // The speed's end reads "stopped", and the session goes on to answer attitude, all within 8 s
    // rather than the 10 s asked for.
    EXPECT_EQ(sim_report::parse_end(lines[0]).value().status, "stopped");
    EXPECT_THAT(lines[1], testing::StartsWith("pan "));
    EXPECT_LT(run.result.elapsed, 8s);
}

TEST(Shell, StopDuringPlayHoldsInPlace) {
    ShellRun run({"--json"}, {}, {Write{"play slow.json\n"}, Write{"stop\n", "\"moving\"", 500ms}});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto moves = sim_report::with(run.frames, "04/14");
    ASSERT_EQ(moves.size(), 2u);  // the keyframe, then the hold where it was
    const auto done = run.done();
    ASSERT_EQ(done.size(), 2u) << run.result.out;
    EXPECT_EQ(done[0], ok("play", 1));
    EXPECT_EQ(done[1], ok("stop", 2));
    // Only the last end event counts, which must be the play's, ending with the program held where
    // it was.
    bool held = false;
    for (const auto& o : run.objects())
        if (o.value("event", "") == "end") held = o.at("status") == "stopped (held in place)";
    EXPECT_TRUE(held) << run.result.out;
}

TEST(Shell, StopEndsAWaitDropsTheLinesWaitingAndRunsTheLinesAfterIt) {
    ShellRun run({"--json"}, {},
                 {Write{"wait 10\nmove --pan 10 --seconds 0.2\nmove --pan 20 --seconds 0.2\n"},
                  Write{"stop\nmove --tilt 5 --seconds 0.2\n", "connected", 500ms}});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_LT(run.result.elapsed, 8s);
    const auto done = run.done();
    ASSERT_EQ(done.size(), 5u) << run.result.out;
    EXPECT_EQ(done[0], ok("wait", 1));
    EXPECT_EQ(done[1], failed("move", 2, "not run: stop on line 4"));
    EXPECT_EQ(done[2], failed("move", 3, "not run: stop on line 4"));
    EXPECT_EQ(done[3], ok("stop", 4));
    EXPECT_EQ(done[4], ok("move", 5));
    const auto moves = sim_report::with(run.frames, "04/14");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].payload, "00 00 00 00 32 00 07 02");  // the tilt of line 5
}

TEST(Shell, TheEndOfInputLetsTheRunningCommandFinish) {
    // The last line is run even without a newline, and the end of input does not cut the running
    // move short, so the run takes at least 1 s.
    ShellRun run({}, {}, script("move --pan 30 --seconds 1"));  // no newline at the end either
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_GE(run.result.elapsed, 1s);
    const auto lines = run.result.out_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(sim_report::parse_end(lines[0]).value().status, "done");
}

TEST(Shell, CtrlCOffATerminalEndsTheCommandInOrderThenTheSession) {
    // keep_input_open stops the end of input from ending the session, so it is the signal, 500 ms
    // after connecting, that ends it. The status is 130, the speed sends its five stop frames, and
    // the queued move never runs.
    ShellRun run({}, {}, {Write{"speed --pan 20 --seconds 10\nmove --pan 5\n"}}, "",
                 {Signal{.when_output_contains = kConnected, .after = 500ms}}, true);
    EXPECT_EQ(run.result.status, 130);
    EXPECT_EQ(sim_report::with(run.frames, "04/0c", sim_report::kStopPayload).size(), 5u);
    EXPECT_TRUE(sim_report::with(run.frames, "04/14").empty());  // the next line never ran
    EXPECT_EQ(sim_report::parse_end(run.result.out_lines().at(0)).value().status, "stopped");
}

TEST(Shell, EndingsFromOutsideEndTheRunningCommandInOrderThenTheSession) {
    struct Case {
        int signo, status;
    } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.signo);
        ShellRun run({}, {}, {Write{"speed --pan 20 --seconds 10\nmove --pan 5\n"}}, "",
                     {Signal{.signo = k.signo, .when_output_contains = kConnected, .after = 500ms}},
                     true);
        EXPECT_EQ(run.result.status, k.status);
        EXPECT_EQ(sim_report::with(run.frames, "04/0c", sim_report::kStopPayload).size(), 5u);
        EXPECT_TRUE(sim_report::with(run.frames, "04/14").empty());
        // An ending from outside counts as an ending, not an error, so no "vizizaru:" message is
        // printed.
        EXPECT_THAT(run.result.err, Not(HasSubstr("vizizaru:")));
    }
}

TEST(Shell, AReaderThatGoesAwayEndsTheSessionInOrder) {
    // The harness closes the shell's stdout once telemetry output containing "\"t\":" appears. The
    // status 141 is 128 plus 13, the number of SIGPIPE, and the queued move never runs.
    e2e::SimRun run({"--json", "shell"},
                    {.input = {Write{"telemetry --seconds 10\nmove --pan 5\n"}},
                     .keep_input_open = true,
                     .close_out_after = "\"t\":"});
    const auto& result = run.result;
    EXPECT_EQ(result.status, 141);
    EXPECT_LT(result.elapsed, 8s);
    EXPECT_TRUE(sim_report::with(run.frames, "04/14").empty());  // the session ended before it
}

TEST(Shell, TheLossOfTheLinkFailsTheCommandAndTheNextOneConnectsAgain) {
    // drop-once=0.5 drops the link once during the 3 s wait, so the wait fails.
    const std::string text = "wait 3\nmove --pan 10 --seconds 0.2\n";
    // Without --keep-going the session ends at the failed wait: the move is never sent and there
    // is only one connection.
    ShellRun ends({}, {}, script(text), "drop-once=0.5");
    EXPECT_EQ(ends.result.status, 1);
    EXPECT_THAT(ends.result.err_lines(), testing::Contains("vizizaru: the gimbal disconnected"));
    EXPECT_TRUE(sim_report::with(ends.frames, "04/14").empty());
    EXPECT_EQ(ends.connects, 1);

    // With --keep-going the move connects again before it runs, giving two connections, two
    // announcements and one move frame.
    ShellRun text_run({}, {"--keep-going"}, script(text), "drop-once=0.5");
    EXPECT_EQ(text_run.result.status, 1);
    EXPECT_EQ(text_run.connects, 2);
    EXPECT_EQ(sim_report::with(text_run.frames, "04/14").size(), 1u);
    std::size_t announced = 0;
    for (const auto& line : text_run.result.err_lines())
        if (line.starts_with(kConnected)) ++announced;
    EXPECT_EQ(announced, 2u);

    ShellRun json({"--json"}, {"--keep-going"}, script(text), "drop-once=0.5");
    EXPECT_EQ(json.result.status, 1);
    std::vector<std::string> events;
    for (const auto& o : json.objects())
        events.push_back(o.contains("done") ? "done:" + o.at("done").get<std::string>()
                                            : o.at("event").get<std::string>());
    // In JSON mode the failed wait's done line comes before the second connection event, followed
    // by the move's own events and its done line.
    EXPECT_EQ(events, (std::vector<std::string>{"connected", "done:wait", "connected", "moving",
                                                "end", "done:move"}));
    EXPECT_EQ(json.done().at(0), failed("wait", 1, "the gimbal disconnected"));
}

TEST(Shell, AScriptLongerThanTheQueueRunsWhole) {
    // The queue holds far fewer lines than this: the reader pauses while the wait runs.
    std::string text = "wait 1\n";
    // 401 lines in all. Each done line's number must match its position, so no line is lost or
    // reordered while the queue is full.
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) text += "attitude\n";
    ShellRun run({"--json"}, {}, script(text));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto done = run.done();
    ASSERT_EQ(done.size(), kLines + 1u);
    for (int i = 0; i < kLines + 1; ++i) EXPECT_EQ(done[i].at("line"), i + 1);
}

TEST(Shell, StatusAnswersWhileACommandRuns) {
    // status is sent 300 ms after connecting, while `wait 2` runs. Its object reports the running
    // command and line, and its done line comes before the wait's.
    ShellRun run({"--json"}, {}, {Write{"wait 2\n"}, Write{"status\n", "connected", 300ms}});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto objects = run.objects();
    ASSERT_EQ(objects.size(), 4u) << run.result.out;
    EXPECT_EQ(objects[1].at("running"), (nlohmann::json{{"command", "wait"}, {"line", 1}}));
    EXPECT_EQ(objects[1].at("connected"), true);
    EXPECT_EQ(objects[2], ok("status", 2));
    EXPECT_EQ(objects[3], ok("wait", 1));
}

// A program file that keeps its reader waiting (a FIFO before its writer comes) is waited on
// beside the connection: its heartbeats go on once a second and `status` is answered meanwhile.
TEST(Shell, AProgramFileThatKeepsItsReaderWaitingHoldsUpNothingElse) {
    // Default-constructed, so that the run's directory exists and the FIFO can be made in it
    // before the shell starts.
    e2e::SimRun run;
    const std::string fifo = run.dir.file("later.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer comes 3 s after the start, and gives up after 30 s without a reader.
    std::thread writer([&fifo] {
        std::this_thread::sleep_for(3s);
        // Opening a FIFO for writing without blocking fails while no reader has it open, so each
        // failed attempt is followed by a 100 ms sleep. 300 attempts give about 30 s. Closing
        // after the single write gives the reader its end of file.
        for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(100ms)) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;  // no reader yet
            const ssize_t n = ::write(fd, kShortProgram.data(), kShortProgram.size());
            (void)n;
            ::close(fd);
            return;
        }
    });
    // status is sent 1 s after attitude's output, while play is still blocked opening the FIFO.
    run.run({"--json", "shell"}, {.input = {Write{"attitude\nplay later.json\n"},
                                            Write{"status\n", "\"attitude\"", 1000ms}},
                                  .in_dir = true});
    writer.join();
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_GE(run.result.elapsed, 3s);

    const auto objects = run.objects();
    std::vector<nlohmann::json> done;
    for (const auto& o : objects)
        if (o.contains("done")) done.push_back(o);
    ASSERT_EQ(done.size(), 3u) << run.result.out;
    EXPECT_EQ(done[0], ok("attitude", 1));
    EXPECT_EQ(done[1], ok("status", 3));  // while the play still waited for its file
    EXPECT_EQ(done[2], ok("play", 2));
    EXPECT_EQ(sim_report::with(run.frames, "04/14").size(), 2u);  // the program's two keyframes

    std::vector<std::int64_t> beats;
    const auto report = run.report_json();
    for (const auto& f : report.at("frames"))
        if (f["cmd"] == "00/0e") beats.push_back(f["t_us"].get<std::int64_t>());
    ASSERT_GE(beats.size(), 3u);
    for (std::size_t i = 1; i < beats.size(); ++i)
        EXPECT_LE(beats[i] - beats[i - 1], 1'900'000) << "heartbeat " << i;
}

TEST(Shell, ConnectErrorsAreTheOneShotOnes) {
    // With connect-fail the connection never succeeds, so the failure is reported as an error and
    // no connection announcement is printed.
    ShellRun run({}, {}, script("move --pan 10\n"), "connect-fail");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_THAT(run.result.err, HasSubstr("vizizaru: "));
    EXPECT_THAT(run.result.err, Not(HasSubstr(kConnected)));
}

}  // namespace

namespace {

TEST(ShellClientExample, RunsAgainstTheSimulator) {
    TempDir dir;
    const std::string report = dir.file("report.json");
    RunOptions options;
    // Runs the example Python client, passing it the path of the vizizaru binary. ZARVO_SIM tells
    // the simulator where to write its report, which is read afterwards.
    options.args = {std::string(EXAMPLES_DIR) + "/shell_client.py", VIZIZARU_BINARY};
    options.env = {{"ZARVO_SIM", "report=" + report}};
    const auto result = testing_support::run_program("/usr/bin/python3", options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("speed: stopped"));
    EXPECT_THAT(result.out, HasSubstr("vizizaru exited with 0"));
    const auto frames = sim_report::commands(sim_report::read(report));
    // Checks the report for three move frames, five stop frames and one connection for the
    // client's whole session.
    EXPECT_EQ(sim_report::with(frames, "04/14").size(), 3u);
    EXPECT_EQ(sim_report::with(frames, "04/0c", sim_report::kStopPayload).size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(testing_support::read_file(report)).at("connects"), 1);
}

}  // namespace
