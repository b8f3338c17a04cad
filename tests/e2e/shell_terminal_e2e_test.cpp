// `vizizaru shell` on a terminal, as a person uses it, through tmux: the prompt, history kept
// across two sessions, Tab completion, lines typed while a command runs (`stop` at once, the
// others in turn), Ctrl-C during a command, during its wind-down and at the prompt, Ctrl-D.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.hpp"
#include "sim_report.hpp"
#include "terminal.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::TempDir;

// tmux drops the blanks at the end of a line: the prompt is "vizizaru> ".
const std::string kPrompt = "vizizaru>";
const std::string kSpeedPan20 = "c8 00 00 00 00 00 80";

// One vizizaru shell on a terminal of its own, in `dir`.
class Terminal : public e2e::Terminal {
  public:
    Terminal(const TempDir& dir, const std::string& state_home, const std::string& sim = "")
        : e2e::Terminal(dir, {"--simulate", "shell"},
                        {{"XDG_STATE_HOME", state_home},
                         {"ZARVO_SIM", "report=" + dir.file("report.json") + sim}},
                        120, 40) {}
};

class ShellTerminal : public testing::Test {
  protected:
    void SetUp() override {
        if (!e2e::Terminal::available()) GTEST_SKIP() << "tmux is not installed";
        state_home = dir.path() + "/state";
        dir.write("short.json", R"({"version": 1, "keyframes": [{"pan": 5, "duration": 0.2}]})");
    }
    TempDir dir;
    std::string state_home;
};

TEST_F(ShellTerminal, PromptsAndKeepsHistoryAcrossSessions) {
    {
        Terminal t(dir, state_home);
        ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
        t.enter("move --pan 10 --seconds 0.2");
        ASSERT_TRUE(t.wait_for("done: pan")) << t.screen();
        ASSERT_TRUE(t.wait_for(kPrompt, 2)) << t.screen();
        t.enter("quit");
        ASSERT_EQ(t.wait_exit(), 0) << t.screen();
    }
    EXPECT_TRUE(std::filesystem::exists(state_home + "/vizizaru/history"));
    Terminal t(dir, state_home);
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
    t.keys({"Up", "Up"});
    ASSERT_TRUE(t.wait_for(kPrompt + " move --pan 10 --seconds 0.2")) << t.screen();
    t.keys({"C-a", "C-k"});
    t.keys({"C-d"});
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();  // Ctrl-D at an empty prompt quits
}

TEST_F(ShellTerminal, TabCompletesCommandsOptionsAndProgramFiles) {
    Terminal t(dir, state_home);
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
    t.type("mo");
    t.keys({"Tab"});
    t.type("--p");
    t.keys({"Tab"});
    EXPECT_TRUE(t.wait_for(kPrompt + " move --pan")) << t.screen();
    t.keys({"C-a", "C-k"});
    t.type("play sh");
    t.keys({"Tab"});
    EXPECT_TRUE(t.wait_for(kPrompt + " play short.json")) << t.screen();
    t.keys({"C-a", "C-k"});
    t.type("s");
    t.keys({"Tab"});  // speed, status, stop: listed
    EXPECT_TRUE(t.wait_for("speed  status  stop")) << t.screen();
}

TEST_F(ShellTerminal, CtrlCEndsTheCommandAndClearsThePrompt) {
    Terminal t(dir, state_home);
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
    t.enter("speed --pan 20 --seconds 30");
    std::this_thread::sleep_for(700ms);
    t.keys({"C-c"});
    ASSERT_TRUE(t.wait_for("stopped: pan")) << t.screen();
    ASSERT_TRUE(t.wait_for(kPrompt, 2)) << t.screen();
    t.type("move --pan");
    t.keys({"C-c"});
    ASSERT_TRUE(t.wait_for(kPrompt, 3)) << t.screen();
    t.enter("attitude");
    ASSERT_TRUE(t.wait_for(kPrompt, 4)) << t.screen();
    EXPECT_THAT(t.screen(), HasSubstr("\npan ")) << "the cleared line did not run";
    t.keys({"C-d"});
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
    const auto frames = sim_report::commands(sim_report::read(dir.file("report.json")));
    EXPECT_EQ(sim_report::with(frames, "04/0c", sim_report::kStopPayload).size(), 5u);
    EXPECT_TRUE(sim_report::with(frames, "04/14").empty());
}

// The terminal hands over a line typed while a command runs: `stop` ends that command then and
// there, in order, and a line typed after it runs once the command has wound down.
TEST_F(ShellTerminal, StopTypedDuringACommandEndsItAtOnce) {
    Terminal t(dir, state_home);
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
    t.enter("speed --pan 20 --seconds 30");
    std::this_thread::sleep_for(700ms);
    t.enter("stop");
    t.enter("attitude");
    ASSERT_TRUE(t.wait_for("stopped: pan")) << t.screen();  // well before the 30 s were up
    ASSERT_TRUE(t.wait_for(kPrompt, 2)) << t.screen();
    EXPECT_THAT(t.screen_from("stopped: pan"), HasSubstr("\npan ")) << t.screen();
    t.keys({"C-d"});
    ASSERT_EQ(t.wait_exit(), 0) << t.screen();
    const auto frames = sim_report::commands(sim_report::read(dir.file("report.json")));
    const auto speeds = sim_report::with(frames, "04/0c", kSpeedPan20);
    const auto stops = sim_report::with(frames, "04/0c", sim_report::kStopPayload);
    ASSERT_FALSE(speeds.empty());
    ASSERT_EQ(stops.size(), 5u);
    EXPECT_GT(stops.front().t_us, speeds.back().t_us);
}

// Other lines typed meanwhile wait their turn; a Ctrl-C drops them with the command it ends,
// as a terminal drops what was typed ahead of an interrupted program.
TEST_F(ShellTerminal, LinesTypedDuringACommandWaitTheirTurnUnlessCtrlC) {
    Terminal t(dir, state_home);
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
    t.enter("wait 1.5");
    std::this_thread::sleep_for(300ms);
    t.enter("move --pan 5 --seconds 0.2");
    ASSERT_TRUE(t.wait_for("done: pan")) << t.screen();
    ASSERT_TRUE(t.wait_for(kPrompt, 2)) << t.screen();
    t.enter("wait 10");
    std::this_thread::sleep_for(300ms);
    t.enter("move --pan 40 --seconds 0.2");
    std::this_thread::sleep_for(300ms);
    t.keys({"C-c"});
    ASSERT_TRUE(t.wait_for("Ctrl-C: 1 waiting line dropped")) << t.screen();
    ASSERT_TRUE(t.wait_for(kPrompt, 3)) << t.screen();
    EXPECT_EQ(t.last_line(), kPrompt) << "the prompt came before the report:\n" << t.screen();
    t.keys({"C-d"});
    ASSERT_EQ(t.wait_exit(), 0) << t.screen();
    const auto frames = sim_report::commands(sim_report::read(dir.file("report.json")));
    EXPECT_EQ(sim_report::with(frames, "04/14").size(), 1u) << "the dropped move ran";
    EXPECT_THAT(t.screen(), testing::Not(HasSubstr("done: pan 40")));
}

// Unanswered moves make the hold in place that ends an interrupted program take seconds: a
// second Ctrl-C then ends the process at once.
TEST_F(ShellTerminal, SecondCtrlCDuringTheWindDownEndsTheProcess) {
    dir.write("long.json", R"({"version": 1, "keyframes": [{"pan": 30, "duration": 20}]})");
    Terminal t(dir, state_home, ",no-ack");
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.screen();
    t.enter("play long.json");
    ASSERT_TRUE(t.wait_for("keyframe 1/1")) << t.screen();
    t.keys({"C-c"});
    std::this_thread::sleep_for(400ms);
    t.keys({"C-c"});
    ASSERT_EQ(t.wait_exit(), 130) << t.screen();
    EXPECT_THAT(t.screen(), testing::Not(HasSubstr("stopped"))) << "the wind-down ended first";
    // The report is written on the way out: the program's move and the hold's first try.
    const auto frames = sim_report::commands(sim_report::read(dir.file("report.json")));
    EXPECT_GE(sim_report::with(frames, "04/14").size(), 4u);
}

}  // namespace
