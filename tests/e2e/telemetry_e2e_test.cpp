// `vizizaru telemetry` and the connect step it shares with the other commands, against the
// simulated gimbal: the stream, its endings, the connection's failures and its heartbeat.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::RunResult;
using testing_support::Signal;

// The identifier appears in kConnected and in the messages for sims that hide the name.
const std::string kGimbal = "00000000-0000-4000-8000-5a4152564f01";
const std::string kConnected = "connected to Zarvo-SC (" + kGimbal + ")";
const std::string kNote = "note: nothing received from the gimbal yet";
// The quiet warning, written when no attitude push has come for 3 s.
const std::string kQuiet = "no attitude push (04/05) in 3 s; still listening";

// A number right-aligned in `field` with exactly `decimals` decimals.
bool fixed(std::string_view field, std::size_t decimals) {
    // An all-space field has no number and fails here. "  -12.5" with 1 decimal passes: the sign
    // is removed, the point is at index 2, and one digit follows it.
    const auto start = field.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    std::string_view number = field.substr(start);
    if (number.front() == '-') number.remove_prefix(1);
    const auto point = number.find('.');
    // At least one digit must come before the point, so ".5" is refused.
    if (point == std::string_view::npos || point == 0 || number.size() - point - 1 != decimals)
        return false;
    // Only the point found earlier is skipped, so a second point or any other character fails.
    for (std::size_t i = 0; i < number.size(); ++i)
        if (i != point && (number[i] < '0' || number[i] > '9')) return false;
    return true;
}

RunResult telemetry(const std::vector<std::string>& args, std::string sim = "",
                    std::vector<std::string> globals = {}) {
    // Global options go before the command name and its own options after. Globals {"--json"} with
    // args {"--seconds", "1"} run as --json telemetry --seconds 1.
    globals.push_back("telemetry");
    globals.insert(globals.end(), args.begin(), args.end());
    return e2e::SimRun(globals, std::move(sim)).result;
}

// Every output line is a telemetry line of the resting gimbal, in time order; returns the times.
std::vector<double> check_lines(const RunResult& r) {
    std::vector<double> times;
    for (const auto& line : r.out_lines()) {
        // "{t:8.2} s  pan {:7.1}  tilt {:7.1}  roll {:7.1}"
        const std::string_view l = line;
        // The widths are 8 + 8 + 7 + 7 + 7 + 7 + 7 = 51. Each number field is checked for its
        // decimals and each label for its exact text.
        if (l.size() != 51 || !fixed(l.substr(0, 8), 2) || l.substr(8, 8) != " s  pan " ||
            !fixed(l.substr(16, 7), 1) || l.substr(23, 7) != "  tilt " ||
            !fixed(l.substr(30, 7), 1) || l.substr(37, 7) != "  roll " ||
            !fixed(l.substr(44, 7), 1)) {
            ADD_FAILURE() << "not a telemetry line: '" << line << "'";
            // A malformed line adds no time, and the other lines are still checked.
            continue;
        }
        // The gimbal rests at 0, 0, 0.
        EXPECT_EQ(l.substr(16, 7), "    0.0") << line;
        EXPECT_EQ(l.substr(30, 7), "    0.0") << line;
        EXPECT_EQ(l.substr(44, 7), "    0.0") << line;
        times.push_back(std::stod(line.substr(0, 8)));
    }
    // Times must not decrease across the output lines.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    return times;
}

TEST(TelemetryCommand, StreamsALinePerPushForItsSeconds) {
    auto r = telemetry({"--seconds", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kConnected + "\n");
    auto times = check_lines(r);
    // 20 pushes a second for 2 s: about 40 lines (coalescing may merge a few on a busy machine).
    EXPECT_GE(times.size(), 25u);
    EXPECT_LE(times.size(), 45u);
    if (!times.empty()) {
        // The last line comes no later than about the 2 s asked for.
        EXPECT_LE(times.back(), 2.1);
    }
}

TEST(TelemetryCommand, JsonLinesHaveSortedKeysAndMillisecondTimes) {
    auto r = telemetry({"--seconds", "1"}, "", {"--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.out_lines();
    EXPECT_GE(lines.size(), 10u);
    for (const auto& line : lines) {
        auto value = nlohmann::json::parse(line);
        // Re-dumping the parsed value must reproduce the line exactly. nlohmann's default objects
        // sort their keys, so this proves the line is compact and its keys are in order.
        EXPECT_EQ(value.dump(), line);  // compact, keys sorted
        ASSERT_EQ(value.size(), 4u) << line;
        EXPECT_EQ(value["pan"], 0.0);
        EXPECT_EQ(value["roll"], 0.0);
        EXPECT_EQ(value["tilt"], 0.0);
        const double t = value["t"].get<double>();
        // A time with more than three decimals would change when rounded to milliseconds.
        EXPECT_EQ(std::round(t * 1000) / 1000, t) << line;  // milliseconds
        // A double 0.0 dumps as 0.0, while an integer would dump as 0, so this shows pan is
        // written as a floating value.
        EXPECT_NE(line.find(R"("pan":0.0,)"), std::string::npos) << line;
    }
}

TEST(TelemetryCommand, ASilentGimbalGetsTheNoteAndOneWarning) {
    // 7 s with no pushes yields the note and exactly one quiet warning, not one per 3 s window.
    auto r = telemetry({"--seconds", "7"}, "silent");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kConnected + "\n" + kNote + "\n" + kQuiet + "\n");

    auto json = telemetry({"--seconds", "4"}, "silent", {"--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "");
    // JSON mode drops the connected line and the note but keeps the quiet warning.
    EXPECT_EQ(json.err, kQuiet + "\n");  // the warning is written in JSON mode too
}

TEST(TelemetryCommand, LatePushesComeAfterTheNoteWithoutWarning) {
    auto r = telemetry({"--seconds", "3"}, "push-delay=2");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kConnected + "\n" + kNote + "\n");
    // Pushes start 2 s after the subscription, some 0.5 s into the 3 s of the stream.
    auto times = check_lines(r);
    EXPECT_GE(times.size(), 25u);
    EXPECT_LE(times.size(), 60u);
    if (!times.empty()) {
        // The first line appears no earlier than 0.2 s into the stream, because the pushes start
        // late.
        EXPECT_GE(times.front(), 0.2);
    }
}

// The quiet warning counts 3 s from the last line written, not from the start of the stream.
TEST(TelemetryCommand, TheQuietWarningCountsFromTheLastLine) {
    struct Case {
        const char* sim;
        const char* seconds;
        bool noted;  // nothing came in the 1.5 s of connecting
        bool warned;
        std::size_t min_lines, max_lines;
    };
    const Case cases[] = {
        // A push a second: never 3 s without a line, so no warning over 5 s.
        {"push-hz=1", "5", false, false, 3, 7},
        // Pushes only from about 4.5 s into the stream: one warning, then lines, no second one.
        {"push-delay=6", "7", true, true, 20, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sim);
        auto r = telemetry({"--seconds", c.seconds}, c.sim);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kConnected + "\n" + (c.noted ? kNote + "\n" : "") +
                             (c.warned ? kQuiet + "\n" : ""));
        const auto times = check_lines(r);
        EXPECT_GE(times.size(), c.min_lines);
        EXPECT_LE(times.size(), c.max_lines);
    }
}

TEST(TelemetryCommand, ChunkedGarbledAndForeignNotificationsGiveTheSameLines) {
    // Splitting frames into chunks, adding garbage and sending foreign notifications must not
    // change the lines produced.
    for (const char* sim : {"chunk=3", "garbage", "foreign-notify", "chunk=7,garbage"}) {
        auto r = telemetry({"--seconds", "1.5"}, sim);
        EXPECT_EQ(r.status, 0) << sim;
        EXPECT_EQ(r.err, kConnected + "\n") << sim;
        auto times = check_lines(r);  // a foreign frame would read pan 67.8
        EXPECT_GE(times.size(), 15u) << sim;
        EXPECT_LE(times.size(), 35u) << sim;
    }
}

TEST(TelemetryCommand, LosingTheGimbalEndsWithTheDisconnectedReportLast) {
    auto r = telemetry({"--seconds", "10"}, "disconnect-after=1");
    EXPECT_EQ(r.status, 1);
    // The disconnect ends the run well before the 10 s asked for.
    EXPECT_LT(r.elapsed, 8s);
    ASSERT_FALSE(r.err_lines().empty());
    EXPECT_EQ(r.err_lines().front(), kConnected);
    EXPECT_EQ(r.err_lines().back(), "vizizaru: the gimbal disconnected");
    auto times = check_lines(r);
    EXPECT_GE(times.size(), 5u);
    EXPECT_LE(times.size(), 30u);

    // With no --seconds, only the disconnect can end this run; its error becomes the last JSON
    // line on stdout.
    auto json = telemetry({}, "disconnect-after=1", {"--json"});
    EXPECT_EQ(json.status, 1);
    ASSERT_FALSE(json.out_lines().empty());
    EXPECT_EQ(json.out_lines().back(), R"({"error":"the gimbal disconnected"})");
}

TEST(TelemetryCommand, ConnectFailuresAreReported) {
    struct Case {
        const char* sim;
        std::vector<std::string> globals;
        std::string report;
    } cases[] = {
        {"no-gatt", {}, "vizizaru: GATT: Zarvo-SC has no FFF0 service with FFF4 and FFF5"},
        {"no-gatt,no-name",
         {},
         "vizizaru: GATT: " + kGimbal + " has no FFF0 service with FFF4 and FFF5"},
        {"connect-fail", {}, "vizizaru: Bluetooth: Device not found"},
        {"absent",
         {"--scan-timeout", "2.5"},
         "vizizaru: no a Zarvo (a device advertising FFF0 or named Zarvo) found in 2 s; is the "
         "gimbal on and not connected to the Zarvo app? (`vizizaru scan --all` lists everything "
         "nearby)"},
        {"",
         {"--name", "Nothing Like It", "--scan-timeout", "1"},
         "vizizaru: no a device named like \"Nothing Like It\" found in 1 s; is the gimbal on and "
         "not connected to the Zarvo app? (`vizizaru scan --all` lists everything nearby)"},
        {"",
         {"--id", "AA:BB", "--name", "Zarvo", "--scan-timeout", "1"},
         "vizizaru: no device AA:BB found in 1 s; is the gimbal on and not connected to the Zarvo "
         "app? (`vizizaru scan --all` lists everything nearby)"},
        {"adapter=off", {}, "vizizaru: Bluetooth: Bluetooth is off"},
    };
    // Every failure exits 1 with nothing on stdout and exactly the one report line on stderr.
    for (const auto& c : cases) {
        auto r = telemetry({"--seconds", "1"}, c.sim, c.globals);
        EXPECT_EQ(r.status, 1) << c.sim;
        EXPECT_EQ(r.out, "") << c.sim;
        EXPECT_EQ(r.err, c.report + "\n") << c.sim;
    }
}

TEST(TelemetryCommand, TheSelectorFindsTheGimbalByIdInAnyCaseOrByName) {
    std::string upper = kGimbal;
    // The id is upper-cased to show that matching by --id ignores case.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (auto globals :
         std::vector<std::vector<std::string>>{{"--id", upper}, {"--name", "zarvo-sc"}}) {
        // devices=2 puts a second device in the scan, so the selector has to choose.
        auto r = telemetry({"--seconds", "0.5"}, "devices=2", globals);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.err_lines().empty());
        EXPECT_EQ(r.err_lines().front(), kConnected);
    }
    // Without a name, the connected line shows the id in place of the name as well as in the
    // parentheses.
    auto nameless = telemetry({"--seconds", "0.5"}, "no-name", {"--id", kGimbal});
    EXPECT_EQ(nameless.status, 0) << nameless.err;
    EXPECT_EQ(nameless.err, "connected to " + kGimbal + " (" + kGimbal + ")\n");
}

TEST(TelemetryCommand, ChecksComeBeforeAnyBluetooth) {
    // adapter=hang would block any Bluetooth step, so a quick exit with the argument error shows
    // the check came first.
    auto seconds = telemetry({"--seconds", "0"}, "adapter=hang");
    EXPECT_EQ(seconds.status, 1);
    EXPECT_EQ(seconds.err, "vizizaru: --seconds must be a positive number of seconds\n");
    auto timeout = telemetry({}, "adapter=hang", {"--scan-timeout", "0"});
    EXPECT_EQ(timeout.status, 1);
    EXPECT_EQ(timeout.err, "vizizaru: --scan-timeout must be a positive number of seconds\n");
    EXPECT_LT(timeout.elapsed, 5s);  // the hanging adapter was never asked
}

TEST(TelemetryCommand, CtrlCEndsTheStreamWithStatus0) {
    // Ctrl-C during a telemetry stream exits 0, unlike speed and move, which exit 130.
    e2e::SimRun run({"telemetry"}, "",
                    {Signal{.when_output_contains = "connected to", .after = 700ms}});
    const auto& r = run.result;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kConnected + "\n");
    EXPECT_GE(check_lines(r).size(), 3u);
}

TEST(TelemetryCommand, CtrlCWhileConnectingEndsWith130Silently) {
    // This Signal has no output condition, so it fires 700 ms after start, while the scan for the
    // absent gimbal is still running.
    e2e::SimRun run({"--scan-timeout", "30", "telemetry"}, "absent", {Signal{.after = 700ms}});
    const auto& r = run.result;
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(r.elapsed, 20s);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(TelemetryCommand, VerboseTracesHeartbeatsSentAndPushesReceived) {
    auto r = telemetry({"--seconds", "1"}, "", {"--verbose"});
    EXPECT_EQ(r.status, 0);
    int sent = 0, received = 0;
    for (const auto& line : r.err_lines()) {
        const std::string_view l = line;
        if (l.starts_with("tx ")) {
            // tx 02->e5 seq NNNNN flags 80 cmd 00/0e [00]  | 55 0e 04 hc 02 e5 sl sh 80 00 0e 00 c1
            // c2
            ASSERT_EQ(l.size(), 47u + 14 * 3 - 1) << line;
            EXPECT_EQ(l.substr(0, 14), "tx 02->e5 seq ") << line;
            // Appending ".0" lets fixed check that the 5-character sequence field is a padded
            // number.
            EXPECT_TRUE(fixed(std::string(l.substr(14, 5)) + ".0", 1)) << line;
            EXPECT_EQ(l.substr(19, 28), " flags 80 cmd 00/0e [00]  | ") << line;
            // Positions 56 to 58 and 65 to 70 are left unchecked; they hold the bytes the comment
            // above marks hc and sl sh.
            EXPECT_EQ(l.substr(47, 9), "55 0e 04 ") << line;
            EXPECT_EQ(l.substr(59, 6), "02 e5 ") << line;
            EXPECT_EQ(l.substr(71, 12), "80 00 0e 00 ") << line;
            ++sent;
        } else if (l.starts_with("rx ")) {
            EXPECT_EQ(l.substr(0, 14), "rx 04->02 seq ") << line;
            EXPECT_TRUE(fixed(std::string(l.substr(14, 5)) + ".0", 1)) << line;
            EXPECT_EQ(l.substr(19), " flags 00 cmd 04/05 [00 00 00 00 00 00]") << line;
            ++received;
        } else {
            // Apart from the traces, stderr may hold only the connected line.
            EXPECT_EQ(line, kConnected);
        }
    }
    EXPECT_GE(sent, 1);
    // A 1 s run leaves room for one to three heartbeats.
    EXPECT_LE(sent, 3);
    EXPECT_GE(received, 10);
}

TEST(TelemetryCommand, HeartbeatsGoOutOnceASecondWithSequenceNumbersSharedByEveryFrame) {
    e2e::SimRun run({"telemetry", "--seconds", "3.5"});
    const auto& r = run.result;
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = run.report_json();
    std::vector<std::int64_t> at;
    std::vector<int> seqs;
    for (const auto& f : doc["frames"]) {
        // Telemetry sends nothing but heartbeats, so every recorded frame must be one.
        EXPECT_EQ(f["cmd"], "00/0e");
        at.push_back(f["t_us"].get<std::int64_t>());
        seqs.push_back(f["seq"].get<int>());
    }
    ASSERT_GE(at.size(), 3u);
    EXPECT_LE(at.size(), 5u);
    EXPECT_EQ(doc["heartbeats"], at.size());
    for (std::size_t i = 1; i < at.size(); ++i) {
        // Each heartbeat takes the next number, modulo 65536, so 65535 is followed by 0.
        EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) % 65536);
        EXPECT_GE(at[i] - at[i - 1], 700'000) << i;  // about a second apart, never a burst
        EXPECT_LE(at[i] - at[i - 1], 1'900'000) << i;
    }

    // With speed frames in between, heartbeats and commands draw from one counter: every
    // number is used once, and together they run without a gap.
    e2e::SimRun s({"speed", "--pan", "5", "--seconds", "1.5"});
    ASSERT_EQ(s.result.status, 0) << s.result.err;
    auto speed = s.report_json();
    std::vector<int> all;
    int beats = 0;
    for (const auto& f : speed["frames"]) {
        all.push_back(f["seq"].get<int>());
        beats += f["cmd"] == "00/0e";
    }
    EXPECT_GE(beats, 2);
    ASSERT_FALSE(all.empty());
    const int first = all.front();
    std::set<int> offsets;
    // Offsets are taken relative to the first number, plus 8. Numbers up to 8 below the first
    // therefore land at 0 to 7 instead of wrapping near 65536. For example, with first 100, the
    // seq 95 gives 3 and the seq 100 gives 8.
    for (int seq : all) offsets.insert((seq - first + 65536 + 8) % 65536);
    EXPECT_EQ(offsets.size(), all.size());  // no number twice
    // Distinct offsets whose span equals the count are contiguous. For example, five frames with
    // offsets 8 to 12 give 12 - 8 + 1 = 5.
    EXPECT_EQ(*offsets.rbegin() - *offsets.begin() + 1, static_cast<int>(all.size()));  // no gap
}

}  // namespace
