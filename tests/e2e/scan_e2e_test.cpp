// `vizizaru scan` against the simulated radio: what it lists, in text and JSON, and how it ends.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::RunResult;
using testing_support::Signal;

const std::string kGimbal = "00000000-0000-4000-8000-5a4152564f01";
const std::string kEllipsis = "\xe2\x80\xa6";

// Prepends the `scan` subcommand to the arguments and runs it under the simulator with the given
// setting string. An empty setting means the simulator's default radio, which advertises only the
// gimbal. Only the run's result is kept.
RunResult scan(const std::vector<std::string>& args, std::string sim = "") {
    std::vector<std::string> all = {"scan"};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::SimRun(all, std::move(sim)).result;
}

// One live line: identifier, two spaces, the signal right-aligned in four characters, " dBm",
// two spaces, the name, and the marker when the device advertises FFF0.
bool is_line_of(const std::string& line, const std::string& id, const std::string& name,
                bool fff0) {
    // The line must match exactly, with nothing before or after: the head, then exactly four
    // signal characters, then the tail. For example, the 36-character gimbal identifier gives a
    // 38-character head, so the signal occupies characters 38 to 41, such as " -62".
    const std::string head = id + "  ";
    const std::string tail = " dBm  " + name + (fff0 ? "  [FFF0]" : "");
    if (line.size() != head.size() + 4 + tail.size()) return false;
    if (line.compare(0, head.size(), head) != 0) return false;
    if (line.compare(head.size() + 4, std::string::npos, tail) != 0) return false;
    // After any leading spaces the signal may hold only digits and one minus sign, and that sign
    // may only come first. " -62" passes, while "--62", "-6 2" and a lone "-" fail.
    const std::string signal = line.substr(head.size(), 4);
    const auto digits = signal.find_first_not_of(' ');
    if (digits == std::string::npos) return true;  // no signal: four spaces
    const std::string number = signal.substr(digits);
    return number.find_first_not_of("-0123456789") == std::string::npos &&
           number.find('-', 1) == std::string::npos && number != "-";
}

// In text mode, stderr carries only the announcement of the scan's length, and the gimbal appears
// on exactly one line even though it advertises repeatedly during the second.
TEST(ScanCommand, TheDefaultScanListsTheGimbalOnceWithItsSignal) {
    auto r = scan({"--seconds", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "scanning for 1 s" + kEllipsis + "\n");
    auto lines = r.out_lines();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(is_line_of(lines[0], kGimbal, "Zarvo-SC", true)) << lines[0];
}

// In JSON mode the announcement disappears from stderr. The single array holds the keys in the
// order id, name, rssi, fff0, and the prefix ending in "-" requires a negative signal.
TEST(ScanCommand, JsonIsOneArrayLineInDeclarationOrderAndNothingElse) {
    auto r = scan({"--seconds", "1", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.out_lines();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_THAT(lines[0],
                testing::StartsWith(R"([{"id":")" + kGimbal + R"(","name":"Zarvo-SC","rssi":-)"));
    EXPECT_THAT(lines[0], testing::EndsWith(R"(,"fff0":true}])"));
}

TEST(ScanCommand, OtherDevicesAreListedOnlyWithAll) {
    // The devices=3 setting adds three more devices beside the gimbal, yet without --all only the
    // gimbal is listed.
    auto likely = scan({"--seconds", "1.5"}, "devices=3");
    EXPECT_EQ(likely.status, 0);
    ASSERT_EQ(likely.out_lines().size(), 1u) << likely.out;
    EXPECT_TRUE(is_line_of(likely.out_lines()[0], kGimbal, "Zarvo-SC", true));

    auto all = scan({"--seconds", "1.5", "--all"}, "devices=3");
    EXPECT_EQ(all.status, 0);
    // All four identifiers have the gimbal's length, so the prefix taken below is the whole
    // identifier. Four distinct prefixes together with exactly four lines rule out any device
    // being listed twice.
    std::set<std::string> seen;
    for (const auto& line : all.out_lines()) {
        if (is_line_of(line, kGimbal, "Zarvo-SC", true) ||
            is_line_of(line, "00000000-0000-4000-8000-000000000001", "Speaker 1", false) ||
            is_line_of(line, "00000000-0000-4000-8000-000000000002", "(no name)", false) ||
            is_line_of(line, "00000000-0000-4000-8000-000000000003", "Speaker 3", false))
            seen.insert(line.substr(0, kGimbal.size()));
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_EQ(seen.size(), 4u) << all.out;
    EXPECT_EQ(all.out_lines().size(), 4u) << all.out;

    auto json = scan({"--seconds", "1.5", "--all", "--json"}, "devices=3");
    // The whole of stdout has to parse as one JSON document, so nothing else may be printed beside
    // the array.
    auto array = nlohmann::json::parse(json.out);
    ASSERT_EQ(array.size(), 4u);
    for (const auto& record : array) {
        // A device with no name shows "(no name)" in text but null in JSON. Its signal of -78 is
        // fixed by the simulator's setting, so it can be compared exactly.
        if (record["id"] == "00000000-0000-4000-8000-000000000002") {
            EXPECT_TRUE(record["name"].is_null());
            EXPECT_EQ(record["fff0"], false);
            EXPECT_EQ(record["rssi"], -78);
        }
    }
}

// With late-name the gimbal first advertises without a name and then with one. Text mode prints a
// new line when the name arrives, while JSON keeps a single record that carries the final name.
TEST(ScanCommand, ANameThatShowsUpLaterListsTheDeviceAgain) {
    auto r = scan({"--seconds", "1"}, "late-name");
    EXPECT_EQ(r.status, 0);
    auto lines = r.out_lines();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(is_line_of(lines[0], kGimbal, "(no name)", true)) << lines[0];
    EXPECT_TRUE(is_line_of(lines[1], kGimbal, "Zarvo-SC", true)) << lines[1];

    auto json = scan({"--seconds", "1", "--json"}, "late-name");
    auto array = nlohmann::json::parse(json.out);
    ASSERT_EQ(array.size(), 1u);
    EXPECT_EQ(array[0]["name"], "Zarvo-SC");
}

// When no device is seen, text mode prints nothing on stdout and appends the hint to the
// announcement on stderr. JSON mode prints an empty array and leaves stderr empty.
TEST(ScanCommand, NothingSeenGivesTheHintOrAnEmptyArray) {
    auto text = scan({"--seconds", "0.5"}, "absent");
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "scanning for 0.5 s" + kEllipsis +
                            "\nno Zarvo seen (try --all, and make sure the Zarvo app isn't "
                            "connected to it)\n");
    auto json = scan({"--seconds", "0.5", "--json"}, "absent");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "[]\n");
    EXPECT_EQ(json.err, "");
}

// Only the announcement is rounded: 2.25 is shown as 2.3. The elapsed time of at least 2200 ms
// shows the scan still runs for close to the 2.25 s it was given, not a rounded-down 2 s.
TEST(ScanCommand, TheAnnouncementRoundsToOneDecimal) {
    auto r = scan({"--seconds", "2.25"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "scanning for 2.3 s" + kEllipsis + "\n");
    EXPECT_GE(r.elapsed, 2200ms);
}

TEST(ScanCommand, ItsOwnSecondsAreCheckedAndTheScanTimeoutPlaysNoPart) {
    // Zero is refused before any scanning starts, so stdout stays empty and stderr holds only the
    // message.
    auto refused = scan({"--seconds", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vizizaru: --seconds must be a positive number of seconds\n");
    EXPECT_EQ(refused.out, "");

    // --scan-timeout is a global option, so it goes before the subcommand. Its value of 0 must not
    // affect scan, which uses only its own --seconds.
    auto fine = e2e::SimRun({"--scan-timeout", "0", "scan", "--seconds", "0.5"}).result;
    EXPECT_EQ(fine.status, 0) << fine.err;
}

TEST(ScanCommand, SwitchingBluetoothOffEndsTheScanWithAnError) {
    // The simulator's power-off setting ends a 10 s scan early with status 1, well within 8 s. The
    // error is the last line on stderr in text mode, and an error object on stdout in JSON mode.
    auto r = scan({"--seconds", "10"}, "power-off-after=1");
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err_lines().empty());
    EXPECT_EQ(r.err_lines().back(), "vizizaru: Bluetooth: Bluetooth turned off");
    EXPECT_LT(r.elapsed, 8s);
    auto json = scan({"--seconds", "10", "--json"}, "power-off-after=1");
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\":\"Bluetooth: Bluetooth turned off\"}\n");
}

TEST(ScanCommand, EachAdapterFailureHasItsText) {
    struct Case {
        const char* setting;
        std::string text;
    } cases[] = {
        {"adapter=off", "Bluetooth: Bluetooth is off"},
        {"adapter=absent", "Bluetooth: no Bluetooth adapter"},
        {"adapter=unready",
         "Bluetooth: Bluetooth isn't ready: check it's on and that this app (or the terminal "
         "running vizizaru) is allowed in System Settings > Privacy & Security > Bluetooth"},
        {"adapter=denied",
         "Bluetooth: permission denied: allow Bluetooth for this app (or the terminal running "
         "vizizaru) in System Settings > Privacy & Security > Bluetooth"},
        {"adapter=hang",
         "Bluetooth: Bluetooth didn't answer: if macOS is asking whether this program may use "
         "Bluetooth, allow it (System Settings > Privacy & Security > Bluetooth) and run again"},
    };
    // For each adapter setting the run fails with status 1 and is not cut off by the harness's
    // timeout. stdout stays empty, and stderr holds the announcement followed by that setting's
    // error.
    for (const auto& c : cases) {
        auto r = scan({"--seconds", "1"}, c.setting);
        EXPECT_EQ(r.status, 1) << c.setting;
        EXPECT_FALSE(r.timed_out) << c.setting;
        EXPECT_EQ(r.out, "") << c.setting;
        EXPECT_EQ(r.err, "scanning for 1 s" + kEllipsis + "\nvizizaru: " + c.text + "\n")
            << c.setting;
    }
}

TEST(ScanCommand, CtrlCEndsTheScanWith130AndNothingAfterIt) {
    // The signal is sent 200 ms after stdout first shows the gimbal's name. Status 130 is
    // expected, with nothing written after the signal: stderr has only the announcement and stdout
    // keeps its one line.
    auto r = e2e::SimRun({"scan", "--seconds", "30"}, "",
                         {Signal{.when_output_contains = "Zarvo-SC", .after = 200ms}})
                 .result;
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(r.elapsed, 20s);
    EXPECT_EQ(r.err, "scanning for 30 s" + kEllipsis + "\n");
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;

    // In JSON mode the array is written only when the scan ends, so a signal sent 700 ms in leaves
    // both stdout and stderr empty.
    auto j =
        e2e::SimRun({"--json", "scan", "--seconds", "30"}, "", {Signal{.after = 700ms}}).result;
    EXPECT_EQ(j.status, 130);
    EXPECT_EQ(j.out, "");
    EXPECT_EQ(j.err, "");
}

}  // namespace
