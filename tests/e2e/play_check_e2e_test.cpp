// `vizizaru play FILE --check` as a user runs it: the listing byte for byte, and programs that
// cannot be loaded refused before anything touches Bluetooth.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.hpp"

namespace {

using testing::AnyOf;
using testing::StartsWith;
using testing_support::run_vizizaru;
using testing_support::TempDir;

// Runs the vizizaru binary as a child process through run_vizizaru and checks the exit status,
// standard output and standard error of `play FILE --check`, as text and with --json. Inputs come
// from the examples directory or from files written into a TempDir. Some runs set a working
// directory so that relative file names appear in messages exactly as given. The failure test runs
// each bad file with and without --check and with --scan-timeout 0, which shows that a program
// that cannot be loaded is refused before any scan setting is checked.
const std::string kSweep = std::string(EXAMPLES_DIR) + "/sweep.json";

TEST(PlayCheck, ListsTheSweepExample) {
    // Only args is set; the other fields of the designated initializer keep their defaults.
    auto text = run_vizizaru({.args = {"play", kSweep, "--check"}});
    EXPECT_EQ(text.status, 0);
    // The total is every move time plus every hold: 5 + 0 + 10 + 2 = 17 s. A keyframe that sets no
    // tilt lists only its pan.
    EXPECT_EQ(text.out,
              "Sweep: 2 keyframes, 17 s\n"
              "   1. pan -90, tilt 10 over 5 s, hold 0 s\n"
              "   2. pan 90 over 10 s, hold 2 s\n");
    EXPECT_EQ(text.err, "");

    // --json is accepted before or after the subcommand, and the file may come before or after
    // --check; both orders must print the same single object.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"play", kSweep, "--check", "--json"}, {"--json", "play", "--check", kSweep}}) {
        auto json = run_vizizaru({.args = args});
        EXPECT_EQ(json.status, 0);
        // In JSON the seconds print as 17.0, while the text heading prints 17.
        EXPECT_EQ(json.out, "{\"keyframes\":2,\"name\":\"Sweep\",\"ok\":true,\"seconds\":17.0}\n");
        EXPECT_EQ(json.err, "");
    }
}

TEST(PlayCheck, NamelessProgramsTenKeyframesAndFractionalTotals) {
    TempDir dir;
    std::string keyframes;
    // Builds ten keyframes with tilt -1.25 to -10.25, each a 0.1 s move and a 0.15 s hold, joined
    // by commas into one array.
    for (int i = 1; i <= 10; ++i) {
        if (i > 1) keyframes += ",";
        keyframes += "{\"tilt\": " + std::to_string(-i) + ".25, \"duration\": 0.1, \"hold\": 0.15}";
    }
    const std::string path = dir.write("ten.json", "{\"keyframes\": [" + keyframes + "]}");
    auto text = run_vizizaru({.args = {"play", path, "--check"}});
    EXPECT_EQ(text.status, 0);
    const auto lines = text.out_lines();
    // One heading line plus one line for each keyframe gives 11 lines.
    ASSERT_EQ(lines.size(), 11u) << text.out;
    // With no name the heading says "program". The total is 10 × (0.1 + 0.15) = 2.5 s.
    EXPECT_EQ(lines[0], "program: 10 keyframes, 2.5 s");
    // Values are listed to one decimal: tilt -1.25 appears as -1.3 and the hold of 0.15 as 0.2.
    // The index is right-aligned, so keyframe 10 takes one fewer leading space.
    EXPECT_EQ(lines[1], "   1. tilt -1.3 over 0.1 s, hold 0.2 s");
    EXPECT_EQ(lines[10], "  10. tilt -10.3 over 0.1 s, hold 0.2 s");

    auto json = run_vizizaru({.args = {"play", path, "--check", "--json"}});
    EXPECT_EQ(json.status, 0);
    // A missing name is null in JSON.
    EXPECT_EQ(json.out, "{\"keyframes\":10,\"name\":null,\"ok\":true,\"seconds\":2.5}\n");

    // An empty name is kept as it is rather than replaced by "program", so the heading starts with
    // ": ". A keyframe without a hold lists "hold 0 s".
    const std::string empty_name =
        dir.write("empty.json", R"({"name": "", "keyframes": [{"roll": 5, "duration": 1}]})");
    auto empty = run_vizizaru({.args = {"play", empty_name, "--check"}});
    EXPECT_EQ(empty.out, ": 1 keyframes, 1 s\n   1. roll 5 over 1 s, hold 0 s\n");
}

TEST(PlayCheck, TheExamplesPass) {
    // Every .json file in the examples directory must check cleanly; files with other extensions
    // are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        auto r = run_vizizaru({.args = {"play", entry.path().string(), "--check"}});
        EXPECT_EQ(r.status, 0) << entry.path() << "\n" << r.err;
        EXPECT_EQ(r.err, "");
    }
}

// A program that cannot be loaded is reported with the path as given, before the scan time
// limit is even looked at: with --scan-timeout 0 the scan's own check would fail otherwise.
TEST(PlayCheck, BadProgramsFailBeforeAnyBluetoothWorkWithOrWithoutCheck) {
    TempDir dir;
    // The hold of 4000 on the third keyframe is outside 0 to 3600; the message counts keyframes
    // from 1.
    dir.write("hold.json", R"({"keyframes": [{"pan": 1, "duration": 1}, {"pan": 2, "duration": 1},
                                            {"pan": 3, "duration": 1, "hold": 4000}]})");
    // `speed` is not one of the known keyframe fields, so parsing fails with the position of the
    // error.
    dir.write("broken.json", R"({"keyframes": [{"pan": 1, "speed": 2}]})");
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"hold.json", "hold.json: keyframe 3: hold is 0 to 3600 seconds, not 4000"},
        {"broken.json",
         "broken.json: invalid program JSON: unknown field `speed`, expected one of `pan`, "
         "`tilt`, `roll`, `duration`, `hold` at line 1 column 33"},
        {"missing.json", "can't read missing.json: No such file or directory"},
    };
    // Each form gets the file name appended last, so it works both with and without --check and
    // with a zero scan timeout.
    const std::vector<std::vector<std::string>> forms = {
        {"play", "--check"}, {"play"}, {"--scan-timeout", "0", "play"}};
    for (const auto& c : cases) {
        for (auto args : forms) {
            args.push_back(c.file);
            // Running inside the TempDir keeps the file name relative, which is why the expected
            // messages carry no directory. missing.json is never written, so it exercises the read
            // failure.
            auto text = run_vizizaru({.args = args, .working_directory = dir.path()});
            EXPECT_EQ(text.status, 1) << c.file;
            EXPECT_EQ(text.out, "");
            EXPECT_EQ(text.err, "vizizaru: " + c.message + "\n");

            // With --json in front, the same message moves into an error object on standard output
            // and standard error stays empty.
            args.insert(args.begin(), "--json");
            auto json = run_vizizaru({.args = args, .working_directory = dir.path()});
            EXPECT_EQ(json.status, 1);
            EXPECT_EQ(json.out, "{\"error\":\"" + c.message + "\"}\n");
            EXPECT_EQ(json.err, "");
        }
    }
}

TEST(PlayCheck, AGoodProgramWithoutCheckGoesOnToConnect) {
    // A program that loads gets past the load step, so only then does the zero scan timeout fail.
    // This is the other half of the ordering shown above.
    auto r = run_vizizaru({.args = {"--scan-timeout", "0", "play", kSweep}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vizizaru: --scan-timeout must be a positive number of seconds\n");
}

// Every file of the public JSON parser test suite: never a crash or a hang, never a listing;
// the texts that are not JSON are refused as such (or as unreadable when not UTF-8).
TEST(PlayCheck, JsonParserTestSuite) {
    const std::string dir = std::string(TEST_DATA_DIR) + "/json-test-suite/test_parsing";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The 20 s timeout catches a hang; timed_out reports it separately from the status.
        auto r = run_vizizaru({.args = {"play", name, "--check"},
                               .timeout = std::chrono::seconds(20),
                               .working_directory = dir});
        ++files;
        EXPECT_FALSE(r.timed_out) << name;
        // Every file fails with status 1, even the ones that are valid JSON, because none of them
        // is a keyframe program.
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_THAT(r.err, StartsWith("vizizaru: ")) << name;
        // Files starting with n_ are not JSON. They must be refused either as invalid program JSON
        // or, when the bytes are not UTF-8, as unreadable.
        if (name.starts_with("n_")) {
            EXPECT_THAT(r.err, AnyOf(StartsWith("vizizaru: " + name + ": invalid program JSON: "),
                                     StartsWith("vizizaru: can't read " + name +
                                                ": the file is not valid UTF-8 text")))
                << name;
        }
    }
    // Guards against a missing or empty test data directory, which would make the loop pass
    // without checking anything.
    EXPECT_GT(files, 300u);
}

}  // namespace
