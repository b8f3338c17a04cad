// The command line as a user meets it: help, version, usage errors and the error report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::run_vizizaru;
using testing_support::RunOptions;

// With no arguments the help still appears, but as a usage error: on standard error, with nothing
// on standard output and status 2. An explicit request for help gets status 0 instead.
TEST(CommandLine, NoArgumentsShowsHelpOnStderrWithStatus2) {
    auto r = run_vizizaru({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Control a Movrik Zarvo-SC gimbal over Bluetooth LE."));
    EXPECT_THAT(r.err, HasSubstr("telemetry"));
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithStatus0) {
    // All three spellings must give the same top-level help on standard output, with status 0 and
    // an empty standard error; args[0] labels a failing iteration.
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        auto r = run_vizizaru({.args = args});
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_THAT(r.out, HasSubstr("List nearby devices that look like a Zarvo"));
        EXPECT_THAT(r.out, HasSubstr("--scan-timeout"));
        EXPECT_EQ(r.err, "");
    }
    // The version line is compared whole, trailing newline included, so any other output on
    // standard output fails it.
    for (auto flag : {"-V", "--version"}) {
        auto r = run_vizizaru({.args = {flag}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "vizizaru 0.1.0\n");
    }
}

TEST(CommandLine, SubcommandHelpListsItsArgumentsAndTheGlobalOptions) {
    // Both spellings must print the move subcommand's help: its own options, the SECONDS=2
    // default, and also global options such as --json and the scan timeout's text.
    for (auto args : std::vector<std::vector<std::string>>{{"move", "--help"}, {"help", "move"}}) {
        auto r = run_vizizaru({.args = args});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out,
                    HasSubstr("Move to absolute angles in degrees over --seconds (0.1 to 25.5)"));
        EXPECT_THAT(r.out, HasSubstr("--pan"));
        EXPECT_THAT(r.out, HasSubstr("SECONDS=2"));
        EXPECT_THAT(r.out, HasSubstr("--json"));
        EXPECT_THAT(r.out, HasSubstr("Seconds to scan for the gimbal before giving up"));
    }
}

TEST(CommandLine, UsageErrorsGiveMessageUsageAndHintWithStatus2) {
    // Every case is refused by the parser itself: status 2, empty standard output, and standard
    // error opening with "error: ", then the usage line and a pointer to --help.
    const std::vector<std::vector<std::string>> cases = {
        {"--json"},                        // options but no subcommand
        {"frobnicate"},                    // unknown subcommand
        {"scan", "--bogus"},               // unknown option
        {"speed", "--pan", "10"},          // missing --seconds
        {"move", "--seconds", "-1"},       // a negative value for an option that takes none
        {"--scan-timeout", "-1", "scan"},  // the same for a global option
        {"move", "--pan", "abc"},          // not a number
        {"move", "--pan", "0x10"},         // not in the number grammar
        {"play"},                          // missing path
        {"telemetry", "--seconds"},        // missing value
        {"help", "nonsense"},
    };
    for (const auto& args : cases) {
        auto r = run_vizizaru({.args = args});
        std::string joined;
        // The arguments, each followed by a space, label whichever case fails.
        for (auto& a : args) joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined;
        EXPECT_EQ(r.out, "") << joined;
        EXPECT_THAT(r.err, StartsWith("error: ")) << joined;
        EXPECT_THAT(r.err, HasSubstr("Usage: vizizaru")) << joined;
        EXPECT_THAT(r.err, HasSubstr("--help")) << joined;
    }
}

TEST(CommandLine, BadNumberNamesTheOptionAndTheValue) {
    auto r = run_vizizaru({.args = {"move", "--pan", "abc"}});
    EXPECT_THAT(r.err, HasSubstr("--pan"));
    EXPECT_THAT(r.err, HasSubstr("abc"));
}

// These inputs parse, but a later check refuses them with status 1 and a message on standard error
// after the "vizizaru: " prefix. With --json the same text comes instead as an {"error": ...}
// object on standard output. "--seconds=-1" gets past the parser, while "--seconds -1" as two
// arguments is a usage error.
TEST(CommandLine, FlowChecksAreReportedWithThePrefixOrAsJson) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"speed", "--seconds", "3"}, "give at least one of --pan, --tilt and --roll"},
        {{"move", "--seconds=-1"}, "give at least one of --pan, --tilt and --roll"},
        {{"telemetry", "--seconds", "0"}, "--seconds must be a positive number of seconds"},
        {{"scan", "--seconds", "nan"}, "--seconds must be a positive number of seconds"},
        {{"speed", "--pan", "5", "--seconds=-2"}, "--seconds must be a positive number of seconds"},
        {{"--scan-timeout", "0", "telemetry"},
         "--scan-timeout must be a positive number of seconds"},
        {{"--scan-timeout", "inf", "telemetry"},
         "--scan-timeout must be a positive number of seconds"},
    };
    for (const auto& c : cases) {
        auto text = run_vizizaru({.args = c.args});
        EXPECT_EQ(text.status, 1) << c.text;
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "vizizaru: " + c.text + "\n");

        // The same arguments with --json put first; the message text must match exactly in both
        // forms.
        auto args = c.args;
        args.insert(args.begin(), "--json");
        auto json = run_vizizaru({.args = args});
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.out, "{\"error\":\"" + c.text + "\"}\n");
        EXPECT_EQ(json.err, "");
    }
}

// --json after the subcommand's options must give the same standard output as --json first; status
// 1 comes from speed being given no axis.
TEST(CommandLine, GlobalOptionsAreAcceptedAfterTheSubcommand) {
    auto before = run_vizizaru({.args = {"--json", "speed", "--seconds", "3"}});
    auto after = run_vizizaru({.args = {"speed", "--seconds", "3", "--json"}});
    EXPECT_EQ(before.out, after.out);
    EXPECT_EQ(after.status, 1);
}

}  // namespace
