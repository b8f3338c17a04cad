/*
 * Checks the terminal lines and JSON objects written for scan results and telemetry samples, and
 * the seconds a sample is stamped with. The line forms pad each field to a fixed width so columns
 * align, while the JSON forms write missing or NaN values as null.
 */
#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "output.hpp"
#include "scan_command.hpp"
#include "telemetry_command.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::Found;

// The signal is right-aligned in four columns and blank when missing; a missing name prints "(no
// name)" but an empty one prints nothing, and the flag adds the FFF0 marker.
TEST(FoundLine, FieldsAndMarker) {
    struct Case {
        Found found;
        std::string line;
    } cases[] = {
        {{"aa:bb", "Zarvo-SC", -67, true}, "aa:bb   -67 dBm  Zarvo-SC  [FFF0]"},
        {{"aa:bb", "Speaker", -100, false}, "aa:bb  -100 dBm  Speaker"},
        {{"aa:bb", std::nullopt, std::nullopt, false}, "aa:bb       dBm  (no name)"},
        {{"aa:bb", "", 5, false}, "aa:bb     5 dBm  "},
        {{"aa:bb", std::nullopt, std::nullopt, true}, "aa:bb       dBm  (no name)  [FFF0]"},
    };
    for (const auto& c : cases) EXPECT_EQ(vizizaru::found_line(c.found), c.line);
}

TEST(FoundJson, KeysInDeclarationOrderWithNulls) {
    EXPECT_EQ(vizizaru::found_json({"aa:bb", std::nullopt, std::nullopt, false}).dump(),
              R"({"id":"aa:bb","name":null,"rssi":null,"fff0":false})");
    // Quotes inside a name are escaped, and the keys keep the order the fields are declared in.
    EXPECT_EQ(vizizaru::found_json({"id", "Zarvo \"SC\"", -58, true}).dump(),
              R"({"id":"id","name":"Zarvo \"SC\"","rssi":-58,"fff0":true})");
}

// Time gets two decimals in eight columns and angles one decimal in seven, so -0.05 prints as
// -0.1.
TEST(TelemetryLine, FixedWidthFields) {
    EXPECT_EQ(vizizaru::telemetry_line(1.5, {12.3, -4.0, 0.0}),
              "    1.50 s  pan    12.3  tilt    -4.0  roll     0.0");
    EXPECT_EQ(vizizaru::telemetry_line(12345.678, {-3276.8, 3276.7, -0.05}),
              "12345.68 s  pan -3276.8  tilt  3276.7  roll    -0.1");
}

// Time is rounded to milliseconds: 0.0125 becomes 0.013 and 2.0004999 becomes 2.0; a NaN angle
// becomes null.
TEST(TelemetryJson, SortedKeysAndTimeInMilliseconds) {
    auto line = [](double t, zarvo::Attitude a) { return vizizaru::telemetry_json(t, a).dump(); };
    EXPECT_EQ(line(1.5, {12.3, -4.0, 0.0}), R"({"pan":12.3,"roll":0.0,"t":1.5,"tilt":-4.0})");
    EXPECT_EQ(line(0.0125, {0, 0, 0}), R"({"pan":0.0,"roll":0.0,"t":0.013,"tilt":0.0})");
    EXPECT_EQ(line(2.0004999, {0, 0, 0}), R"({"pan":0.0,"roll":0.0,"t":2.0,"tilt":0.0})");
    EXPECT_EQ(line(1, {std::numeric_limits<double>::quiet_NaN(), 0, 0}),
              R"({"pan":null,"roll":0.0,"t":1.0,"tilt":0.0})");
}

// A sample stamped before the start counts as 0, and nanoseconds are kept: 3 s plus 7 ns gives
// 3.000000007.
TEST(TelemetryTime, FromTheStartAndNeverNegative) {
    const auto start = zarvo::Clock::now();
    EXPECT_EQ(vizizaru::seconds_since(start, {{}, start - 1s}), 0.0);
    EXPECT_EQ(vizizaru::seconds_since(start, {{}, start}), 0.0);
    EXPECT_DOUBLE_EQ(vizizaru::seconds_since(start, {{}, start + 1500ms}), 1.5);
    EXPECT_DOUBLE_EQ(vizizaru::seconds_since(start, {{}, start + 3s + 7ns}), 3.000000007);
}

}  // namespace
