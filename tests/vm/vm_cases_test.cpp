// The checks of the virtual-machine cases. The boot test (vm.boot) ran every case in one boot
// of the guest: vizizaru on hci0 without --simulate, the gimbal served by zarvo-peripheral on
// hci1, over the Linux kernel's Bluetooth and BlueZ. Each test here reads one case's result
// (its command, status, output, and the gimbal's report of the frames it received) and checks
// it. The cases themselves are in guest/cases, under the same names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One frame the gimbal received, from its report.
struct Received {
    double t = 0;  // seconds, on the guest's monotonic clock
    std::string cmd;
    std::string payload;
};

// What one case left behind.
struct Case {
    std::string name;
    std::string command;
    std::string gimbal;  // the gimbal's address
    int status = -1;
    double seconds = 0;
    std::string out, err;
    std::string harness;  // what the guest's harness noticed (never expected)
    std::string peripheral;
    int peripheral_status = -1;  // after the harness's SIGTERM
    std::optional<nlohmann::json> report;

    std::vector<std::string> out_lines() const { return lines_of(out); }
    std::vector<std::string> err_lines() const { return lines_of(err); }

    std::vector<Received> frames(const std::string& cmd) const {
        std::vector<Received> found;
        if (!report) return found;
        for (const auto& f : report->value("frames", nlohmann::json::array()))
            if (f.value("cmd", "") == cmd)
                found.push_back(
                    {f.value("t_us", std::int64_t{0}) / 1e6, cmd, f.value("payload", "")});
        return found;
    }

    std::string describe() const {
        return fmt::format(
            "case {}: {}\nstatus {} after {} s\n--- stdout\n{}--- stderr\n{}--- "
            "zarvo-peripheral\n{}{}",
            name, command, status, seconds, out, err, peripheral,
            harness.empty() ? "" : "--- harness\n" + harness);
    }
};

fs::path results_dir() {
    if (const char* dir = std::getenv("VIZIZARU_VM_RESULTS")) return dir;
    return VM_RESULTS_DIR;
}

int checks_run = 0;

double median(const std::vector<double>& sorted) {
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
}

class VmCase : public ::testing::Test {
  protected:
    void SetUp() override {
        ++checks_run;
        if (const char* skip = std::getenv("VIZIZARU_SKIP_VM"); skip && std::string(skip) == "1")
            GTEST_SKIP() << "virtual-machine tests skipped: VIZIZARU_SKIP_VM=1";
    }

    // The case's result; nothing (and a failure) when the boot brought none back.
    std::optional<Case> load(const std::string& name) {
        const auto dir = results_dir() / name;
        Case c;
        c.name = name;
        auto status = read_file(dir / "status");
        if (!status) {
            ADD_FAILURE() << "no result for the case " << name << " in " << dir
                          << ": see the output of vm.boot and " << results_dir() / "console.log";
            return std::nullopt;
        }
        c.status = std::stoi(*status);
        c.seconds = std::stod(read_file(dir / "seconds").value_or("0"));
        c.command = trimmed(read_file(dir / "command").value_or(""));
        c.gimbal = trimmed(read_file(dir / "gimbal").value_or(""));
        c.out = read_file(dir / "stdout").value_or("");
        c.err = read_file(dir / "stderr").value_or("");
        c.harness = read_file(dir / "harness").value_or("");
        c.peripheral = read_file(dir / "peripheral.out").value_or("") +
                       read_file(dir / "peripheral.err").value_or("");
        c.peripheral_status = std::stoi(read_file(dir / "peripheral-status").value_or("-1"));
        if (auto report = read_file(dir / "report.json")) {
            try {
                c.report = nlohmann::json::parse(*report);
            } catch (const nlohmann::json::exception& e) {
                ADD_FAILURE() << "the gimbal's report is not JSON: " << e.what();
            }
        }
        std::cout << "case " << name << ": " << c.command << ": status " << c.status << " in "
                  << c.seconds << " s (guest)\n";
        return c;
    }

    // What a command costs beyond its 0.1 s move, from one move frame to the next at the
    // gimbal, sorted: the figure bench/report cites for the shell over BlueZ.
    static std::vector<double> move_overheads(const Case& c) {
        const auto moves = c.frames("04/14");
        std::vector<double> overheads;
        for (std::size_t i = 1; i < moves.size(); ++i)
            overheads.push_back(1000 * (moves[i].t - moves[i - 1].t) - 100);
        std::sort(overheads.begin(), overheads.end());
        return overheads;
    }

    // Speed frames with `speed_payload`, then exactly five stop frames after the last of them;
    // heartbeats may come between.
    static void expect_speed_then_stops(const Case& c, const std::string& speed_payload,
                                        std::size_t at_least, std::size_t at_most) {
        const auto frames = c.frames("04/0c");
        const std::string stop = "00 00 00 00 00 00 00";
        std::size_t speeds = 0, stops = 0;
        std::optional<double> first, last;
        for (const auto& f : frames) {
            if (f.payload == speed_payload) {
                EXPECT_EQ(stops, 0u) << "a speed frame after a stop frame";
                ++speeds;
                if (!first) first = f.t;
                last = f.t;
            } else if (f.payload == stop) {
                ++stops;
            } else {
                ADD_FAILURE() << "an unexpected 04/0c payload: " << f.payload;
            }
        }
        EXPECT_GE(speeds, at_least);
        EXPECT_LE(speeds, at_most);
        EXPECT_EQ(stops, 5u) << "stop frames after the last speed frame";
        if (first && last) std::cout << "speed frames over " << *last - *first << " s\n";
    }
};

// --- Listing --------------------------------------------------------------------------------

TEST_F(VmCase, ScanListsTheGimbalByItsAddress) {
    auto c = load("scan-text");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    EXPECT_THAT(c->err, HasSubstr("scanning for 3 s\u2026"));
    const std::regex line(fmt::format("{}  [ 0-9-]{{4}} dBm  Zarvo-SC  \\[FFF0\\]", c->gimbal));
    const auto lines = c->out_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, line); }))
        << "no line for the gimbal " << c->gimbal;
}

TEST_F(VmCase, ScanJsonHasTheGimbalRecord) {
    auto c = load("scan-json");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    EXPECT_EQ(c->err, "");
    const auto lines = c->out_lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto list = nlohmann::ordered_json::parse(lines[0]);
    ASSERT_TRUE(list.is_array());
    const auto gimbal = std::find_if(list.begin(), list.end(),
                                     [&](const auto& r) { return r.value("id", "") == c->gimbal; });
    ASSERT_NE(gimbal, list.end()) << "no record with the id " << c->gimbal;
    std::vector<std::string> keys;
    for (const auto& [k, v] : gimbal->items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "rssi", "fff0"));
    EXPECT_EQ((*gimbal)["name"], "Zarvo-SC");
    EXPECT_EQ((*gimbal)["fff0"], true);
    EXPECT_TRUE((*gimbal)["rssi"].is_number_integer() || (*gimbal)["rssi"].is_null());
}

// --- Connected commands -----------------------------------------------------------------------

TEST_F(VmCase, TelemetryByAddressStreamsLines) {
    auto c = load("telemetry-id");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    EXPECT_THAT(c->err, HasSubstr(fmt::format("connected to Zarvo-SC ({})", c->gimbal)));
    // BlueZ hands out its socket: no D-Bus signal per push.
    EXPECT_THAT(c->err,
                HasSubstr("BlueZ: notifications of FFF4 through a socket (AcquireNotify, MTU "));
    const std::regex line(
        " *([0-9]+\\.[0-9]{2}) s  pan +-?[0-9]+\\.[0-9]  tilt +-?[0-9]+\\.[0-9]  roll "
        "+-?[0-9]+\\.[0-9]");
    const auto lines = c->out_lines();
    // The gimbal pushes 20 attitudes a second for 3 s; a loaded machine may coalesce some.
    EXPECT_GE(lines.size(), 10u);
    double before = -1;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "not a telemetry line: " << l;
        const double t = std::stod(m[1]);
        EXPECT_GE(t, before) << l;
        EXPECT_LE(t, 3.5) << l;
        before = t;
    }
    ASSERT_TRUE(c->report);
    EXPECT_EQ((*c->report)["connects"], 1);
    EXPECT_GE((*c->report)["heartbeats"].get<int>(), 2);
}

TEST_F(VmCase, MoveIsAcknowledgedAndEndsAtItsTarget) {
    auto c = load("move-json");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    const auto lines = c->out_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"ack":"accepted","event":"moving"})");
    const auto end = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["status"], "done");
    ASSERT_TRUE(end["attitude"].is_object());
    // The last push may come a little before the move ends.
    EXPECT_NEAR(end["attitude"]["pan"].get<double>(), 30, 3);
    EXPECT_NEAR(end["attitude"]["tilt"].get<double>(), -10, 1);
    EXPECT_NEAR(end["attitude"]["roll"].get<double>(), 0, 0.05);
    EXPECT_EQ(c->frames("04/14").size(), 1u) << "one absolute move, acknowledged at once";
}

TEST_F(VmCase, SpeedSendsItsFramesThenFiveStops) {
    auto c = load("speed");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    const auto lines = c->out_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("done: pan "));
    EXPECT_THAT(c->err, HasSubstr("BlueZ: writes to FFF5 through a socket (AcquireWrite, MTU "));
    // 2 s at one frame every 20 ms is 100 frames; ticks a loaded machine misses are skipped.
    expect_speed_then_stops(*c, "c8 00 00 00 00 00 80", 40, 102);
    // The harness ends the gimbal with SIGTERM: it unregisters from BlueZ and says so.
    EXPECT_EQ(c->peripheral_status, 143);
}

TEST_F(VmCase, PlayRunsTheShortSweep) {
    auto c = load("play");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    EXPECT_THAT(c->out_lines(), ::testing::ElementsAre("keyframe 1/2: pan -30, tilt 10 over 1 s",
                                                       "keyframe 2/2: pan 30 over 1.5 s",
                                                       "keyframe 2/2: hold 0.5 s",
                                                       "finished: pan 30  tilt 10  roll 0"));
    EXPECT_EQ(c->frames("04/14").size(), 2u) << "one absolute move per keyframe";
}

TEST_F(VmCase, RejectedMoveWarnsAndStillEnds) {
    auto c = load("ack-7");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    EXPECT_THAT(c->err, HasSubstr("warning: the gimbal answered the move with code 7\n"));
    const auto lines = c->out_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("done"));
    EXPECT_EQ(c->frames("04/14").size(), 1u) << "an answered move is not tried again";
}

// --- Endings ----------------------------------------------------------------------------------

TEST_F(VmCase, GimbalDroppingTheLinkEndsTheRun) {
    auto c = load("link-drop");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_THAT(c->peripheral, HasSubstr("the gimbal drops the link"));
    EXPECT_EQ(c->status, 1);
    const auto err = c->err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "vizizaru: the gimbal disconnected");
    EXPECT_GE(c->out_lines().size(), 5u) << "telemetry lines before the drop";
    EXPECT_LT(c->seconds, 9.0) << "the run ended with the link, not at its 10 s";
}

TEST_F(VmCase, InterruptedSpeedStillStops) {
    auto c = load("speed-sigint");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 130);
    EXPECT_THAT(c->err, Not(HasSubstr("vizizaru:")));
    const auto lines = c->out_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("stopped: pan "));
    EXPECT_LT(c->seconds, 9.0) << "the run ended at the interrupt, not at its 10 s";
    // SIGINT came 1 s into the drive.
    expect_speed_then_stops(*c, "c8 00 00 00 00 00 80", 10, 102);
}

TEST_F(VmCase, ShellRunsItsMovesOnOneConnection) {
    auto c = load("shell-moves");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    int connected = 0, done = 0;
    for (const auto& line : c->out_lines()) {
        const auto o = nlohmann::json::parse(line);
        if (o.value("event", "") == "connected") ++connected;
        if (o.contains("done")) {
            ++done;
            EXPECT_EQ(o["ok"], true) << line;
        }
    }
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(done, 20);
    const auto moves = c->frames("04/14");
    ASSERT_EQ(moves.size(), 20u);
    if (c->report && c->report->contains("connects")) {
        EXPECT_EQ((*c->report)["connects"], 1);
    }
    const auto overheads = move_overheads(*c);
    std::cout << fmt::format(
        "shell over BlueZ: overhead of a command, median {:.2f} ms, worst "
        "{:.2f} ms\n",
        median(overheads), overheads.back());
}

// Each one-shot move scans, connects and waits for the first frame anew: the cost the shell
// saves. A few runs here (each takes seconds over BlueZ); the figures are reported, not checked.
TEST_F(VmCase, OneShotMovesEachConnectAnew) {
    constexpr std::size_t kRuns = 5;
    auto c = load("one-shot-moves");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 0);
    std::vector<double> walls;  // each run's wall time beyond its 0.1 s move, ms
    std::istringstream runs(read_file(results_dir() / c->name / "runs").value_or(""));
    for (double s; runs >> s;) walls.push_back(1000 * s - 100);
    std::sort(walls.begin(), walls.end());
    ASSERT_EQ(walls.size(), kRuns);
    ASSERT_EQ(c->frames("04/14").size(), kRuns);
    if (c->report && c->report->contains("connects")) {
        EXPECT_EQ((*c->report)["connects"], kRuns);
    }
    const auto overheads = move_overheads(*c);
    std::cout << fmt::format(
        "one-shot over BlueZ: overhead of a command, median {:.2f} ms from one move frame to "
        "the next (as the shell's), median {:.2f} ms of wall time ({} runs)\n",
        median(overheads), median(walls), kRuns);
    // Against the shell's figure from the same boot, when that case left one.
    auto shell = load("shell-moves");
    if (shell && shell->frames("04/14").size() > 1) {
        const double ratio = median(overheads) / median(move_overheads(*shell));
        std::cout << fmt::format(
            "shell over BlueZ: {:.1f}x less overhead a command than one-shot (goal: 20x)\n", ratio);
    }
}

// --- serve -------------------------------------------------------------------------------------

// What the guest's client of a serve case wrote, and the checks every such case shares: the
// harness and the client ran to their ends, and SIGTERM ended serve.
struct ServeClient {
    explicit ServeClient(const Case& c)
        : dir(results_dir() / c.name),
          out(read_file(dir / "client.out").value_or("")),
          err(read_file(dir / "client.err").value_or("")) {}

    void expect_ran_and_serve_ended(const Case& c) const {
        EXPECT_EQ(c.harness, "");
        EXPECT_EQ(trimmed(read_file(dir / "client-status").value_or("none")), "0");
        EXPECT_EQ(c.status, 143) << "serve ends on SIGTERM with 128+15";
    }

    fs::path dir;
    std::string out, err;
};

// A WebSocket client (guest/serve-client) waited for the server's link to the gimbal, took the
// lease, subscribed to attitude events and sent `vel` pan 20 every 0.1 s for 2 s, then zero
// rates; the harness then ended serve with SIGTERM.
TEST_F(VmCase, ServeDrivesRatesFromAWebSocketClient) {
    auto c = load("serve-vel");
    if (!c) return;
    const ServeClient client(*c);
    SCOPED_TRACE(c->describe() + "--- client\n" + client.err + client.out);
    client.expect_ran_and_serve_ended(*c);
    EXPECT_THAT(c->err, HasSubstr(fmt::format("serve: connected to Zarvo-SC ({})", c->gimbal)));

    std::optional<int> me, pilot;
    bool ran_vel = false;
    std::vector<double> pans;  // attitude events while and after the drive
    for (const auto& line : lines_of(client.out)) {
        const auto m = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(m.is_discarded()) << "not JSON from the server: " << line;
        const auto event = m.value("event", "");
        if (event == "hello") me = m["client"].get<int>();
        if (event == "lease" && m["pilot"].is_number()) pilot = m["pilot"].get<int>();
        if (event == "running" && m["command"] == "vel") ran_vel = true;
        if (event == "attitude") pans.push_back(m["pan"].get<double>());
        EXPECT_FALSE(m.contains("error")) << line;
        EXPECT_NE(event, "stale") << "the client's refreshes came late: " << line;
    }
    ASSERT_TRUE(me) << "no hello";
    EXPECT_EQ(pilot, me) << "the client never held the lease";
    EXPECT_TRUE(ran_vel) << "no running event for the live rates";
    // Ten attitude events a second over 3 s; a busy guest may drop some (latest only).
    ASSERT_GE(pans.size(), 5u);
    // 20 deg/s for about 2 s: the pan the events report grew by tens of degrees.
    EXPECT_GT(pans.back() - pans.front(), 15.0);

    // Frames on the 50 Hz grid while the rates were fresh (2 s, and at most the 1 s dead man
    // beyond), then the five stop frames of the zero rates; SIGTERM adds none.
    expect_speed_then_stops(*c, "c8 00 00 00 00 00 80", 30, 160);
    EXPECT_EQ(c->peripheral_status, 143);
}

// A PTZ controller (guest/serve-client visca) drove the pan in framed VISCA over UDP at the top
// speed code (--visca-top-speed 20: 20 deg/s) for 2 s, with a position inquiry every 0.2 s, then
// stopped it with 03 03; the harness then ended serve with SIGTERM.
TEST_F(VmCase, ServeDrivesRatesFromAPtzController) {
    auto c = load("serve-visca");
    if (!c) return;
    const ServeClient client(*c);
    SCOPED_TRACE(c->describe() + "--- client\n" + client.err + client.out);
    client.expect_ran_and_serve_ended(*c);
    EXPECT_THAT(c->err, HasSubstr("serve: VISCA (framed) on udp 127.0.0.1:52381"));
    const auto answers = lines_of(client.out);
    ASSERT_GE(answers.size(), 6u);
    EXPECT_EQ(answers.front(), "90 41 FF");
    EXPECT_EQ(answers.back(), "90 51 FF");
    // The position the inquiries report grew as the pan turned right.
    EXPECT_NE(answers[2], answers[answers.size() - 3]);
    // Frames on the 50 Hz grid for the 2 s, then the five stop frames of 03 03.
    expect_speed_then_stops(*c, "c8 00 00 00 00 00 80", 30, 160);
    EXPECT_EQ(c->peripheral_status, 143);
}

TEST_F(VmCase, AdapterPoweredOffDuringScan) {
    auto c = load("scan-power-off");
    if (!c) return;
    SCOPED_TRACE(c->describe());
    EXPECT_EQ(c->harness, "");
    EXPECT_EQ(c->status, 1);
    const auto err = c->err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "vizizaru: Bluetooth: Bluetooth turned off");
    EXPECT_LT(c->seconds, 7.0) << "the scan ended at the power-off, not at its 8 s";
}

}  // namespace

// Each case runs this program with a filter naming its check: a filter that names none must
// not pass for one.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (checks_run == 0) {
        std::cerr << "no check matches the filter\n";
        return 1;
    }
    return status;
}
