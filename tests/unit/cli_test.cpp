/*
 * Tests for the command-line parser: each case puts the program name in front of its words, sends
 * the parser's text to string streams, and then checks the parsed Cli (its global fields and the
 * alternative held in `command`) or the refusal (no Cli, status 2, usage text on the error
 * stream). Separate tests check the number grammar that `parse_number` accepts and how
 * `seconds_arg` turns seconds into a duration. Values such as negatives, NaN and infinity can get
 * through parsing, and the later `seconds_arg` check refuses them.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "cli.hpp"

namespace {

using vizizaru::Cli;
using namespace vizizaru::command;

// `cli` is empty whenever the parser refused the line or only printed text, as for `--help`;
// `status` is then the exit status to use.
struct Parsed {
    std::optional<Cli> cli;
    int status;
    std::string out, err;
};

// The parser expects the program's own name as the first word, so {"scan"} reaches it as
// {"vizizaru", "scan"}.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vizizaru");
    std::ostringstream out, err;
    auto r = vizizaru::parse_command_line(args, out, err);
    return {std::move(r.cli), r.exit_status, out.str(), err.str()};
}

// Records a failure, with the parser's error text, when the line was refused or parsed to another
// command, and returns a reference into `p`, which must outlive it.
template <class T>
const T& command_of(const Parsed& p) {
    EXPECT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_TRUE(std::holds_alternative<T>(p.cli->command)) << p.err;
    return std::get<T>(p.cli->command);
}

// Defaults as parsed: `scan` waits 5 seconds and does not list all, the scan timeout is 10, `move`
// lasts 2 seconds, and `telemetry` has no duration at all.
TEST(ParseCommandLine, Defaults) {
    auto scan = parse({"scan"});
    EXPECT_EQ(command_of<Scan>(scan).seconds, 5);
    EXPECT_FALSE(command_of<Scan>(scan).all);
    EXPECT_EQ(scan.cli->scan_timeout, 10);
    EXPECT_FALSE(scan.cli->id || scan.cli->name || scan.cli->verbose || scan.cli->json);

    auto move = parse({"move", "--pan", "30"});
    EXPECT_EQ(command_of<Move>(move).seconds, 2);
    EXPECT_EQ(command_of<Move>(move).pan, 30);
    EXPECT_FALSE(command_of<Move>(move).tilt);

    auto telemetry = parse({"telemetry"});
    EXPECT_FALSE(command_of<Telemetry>(telemetry).seconds);
}

// A next word that starts with a dash still becomes the value of an axis option: "-30" gives -30
// and "-1e1" gives -10, and neither is taken as an option of its own.
TEST(ParseCommandLine, NegativeAxisValuesAsSeparateWords) {
    auto move = parse({"move", "--pan", "-30", "--tilt", "-1e1", "--roll=-2.5"});
    const auto& m = command_of<Move>(move);
    EXPECT_EQ(m.pan, -30);
    EXPECT_EQ(m.tilt, -10);
    EXPECT_EQ(m.roll, -2.5);
    EXPECT_EQ(m.seconds, 2);

    auto speed = parse({"speed", "--roll", "-.5", "--seconds", "3"});
    EXPECT_EQ(command_of<Speed>(speed).roll, -0.5);
    EXPECT_EQ(command_of<Speed>(speed).seconds, 3);
}

// Attached with `=`, a negative duration parses (-1 here), while the same value as a separate word
// is a usage error (see UsageErrors).
TEST(ParseCommandLine, AttachedNegativeValuesParseAndAreRefusedLater) {
    EXPECT_EQ(command_of<Move>(parse({"move", "--seconds=-1"})).seconds, -1);
    EXPECT_EQ(parse({"--scan-timeout=-1", "scan"}).cli->scan_timeout, -1);
}

// Decimal numbers with an optional sign, dot and exponent are accepted, while hex, commas,
// surrounding spaces and partial words are refused. The words for infinity and NaN are accepted in
// any letter case.
TEST(ParseCommandLine, NumberGrammar) {
    struct Case {
        const char* text;
        double value;
    };
    const Case accepted[] = {{"2", 2},    {"0.5", 0.5}, {".5", 0.5},   {"5.", 5},
                             {"1e1", 10}, {"+3", 3},    {"1E-1", 0.1}, {"-0", -0.0}};
    for (const auto& c : accepted) EXPECT_EQ(vizizaru::parse_number(c.text), c.value) << c.text;
    for (const char* t : {"inf", "Infinity", "INF", "-inf"})
        EXPECT_TRUE(std::isinf(*vizizaru::parse_number(t))) << t;
    for (const char* t : {"nan", "NaN", "NAN"})
        EXPECT_TRUE(std::isnan(*vizizaru::parse_number(t))) << t;
    for (const char* t :
         {"", "abc", "0x10", "1e", "e1", ".", "1.2.3", "1,5", " 1", "1 ", "--1", "infinit", "nanx"})
        EXPECT_FALSE(vizizaru::parse_number(t)) << t;
}

// Global options give the same Cli whether they come before or after the subcommand's name.
TEST(ParseCommandLine, GlobalOptionsBeforeOrAfterTheSubcommand) {
    auto before =
        parse({"--json", "--id", "ABC", "--name", "zar", "-v", "--scan-timeout", "2.5", "scan"});
    auto after =
        parse({"scan", "--json", "--id", "ABC", "--name", "zar", "-v", "--scan-timeout", "2.5"});
    for (const auto* p : {&before, &after}) {
        ASSERT_TRUE(p->cli) << p->err;
        EXPECT_TRUE(p->cli->json);
        EXPECT_TRUE(p->cli->verbose);
        EXPECT_EQ(p->cli->id, "ABC");
        EXPECT_EQ(p->cli->name, "zar");
        EXPECT_EQ(p->cli->scan_timeout, 2.5);
    }
}

TEST(ParseCommandLine, PlayAndFlags) {
    auto play = parse({"play", "prog.json", "--check"});
    EXPECT_EQ(command_of<Play>(play).program, "prog.json");
    EXPECT_TRUE(command_of<Play>(play).check);
    EXPECT_TRUE(command_of<Scan>(parse({"scan", "--all", "--seconds", "2.25"})).all);
    EXPECT_TRUE(parse({"--simulate", "scan"}).cli->simulate);
}

// Without options, `play` has no plot and no arrival command, and its arrival timeout is 60
// seconds.
TEST(ParseCommandLine, PlayPlotAndArrivalCommand) {
    auto plain = parse({"play", "prog.json"});
    EXPECT_FALSE(command_of<Play>(plain).plot);
    EXPECT_FALSE(command_of<Play>(plain).on_arrival);
    EXPECT_EQ(command_of<Play>(plain).arrival_timeout, 60);

    auto plot = parse({"play", "p.json", "--plot", "-", "--check"});
    EXPECT_EQ(command_of<Play>(plot).plot, std::filesystem::path("-"));

    // A command is one word to the tool, whatever it holds; a later --on-arrival wins.
    auto arrival = parse({"play", "p.json", "--on-arrival", "echo x", "--on-arrival",
                          "gphoto2 --trigger-capture", "--arrival-timeout", "2.5"});
    EXPECT_EQ(command_of<Play>(arrival).on_arrival, "gphoto2 --trigger-capture");
    EXPECT_EQ(command_of<Play>(arrival).arrival_timeout, 2.5);
    auto dash = parse({"play", "p.json", "--on-arrival=-x"});
    EXPECT_EQ(command_of<Play>(dash).on_arrival, "-x");

    // Each of these lines is refused with status 2: a plot without `--check`, an arrival timeout
    // without an arrival command, an empty command, an option word as the command, and a timeout
    // that is not a number.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"play", "p.json", "--plot", "x.svg"},
             {"play", "p.json", "--arrival-timeout", "5"},
             {"play", "p.json", "--on-arrival", ""},
             {"play", "p.json", "--on-arrival", "--check"},
             {"play", "p.json", "--on-arrival", "true", "--arrival-timeout", "soon"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli) << args.back();
        EXPECT_EQ(p.status, 2) << args.back();
    }
}

// NaN and infinity reach the Cli unrefused; SecondsArg shows them refused afterwards.
TEST(ParseCommandLine, NanAndInfinityParseForLaterChecks) {
    EXPECT_TRUE(std::isnan(parse({"--scan-timeout", "nan", "telemetry"}).cli->scan_timeout));
    EXPECT_TRUE(std::isinf(parse({"--scan-timeout", "inf", "telemetry"}).cli->scan_timeout));
}

// These lines are refused: no subcommand, an option that belongs to another command, a negative
// duration given as a separate word, a missing PROGRAM, a non-number, an extra word, and an id
// made of raw bytes.
TEST(ParseCommandLine, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--json"},
        {"speed", "--pan", "10"},
        {"move", "--seconds", "-1"},
        {"--scan-timeout", "-1", "telemetry"},
        {"telemetry", "--seconds", "-5"},
        {"play"},
        {"scan", "--seconds", "five"},
        {"move", "--pan", "1", "extra"},
        {"--id", "\xff\xfe", "scan"},
    };
    for (const auto& args : cases) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli) << args[0];
        EXPECT_EQ(p.status, 2) << args[0];
        EXPECT_NE(p.err.find("Usage: vizizaru"), std::string::npos) << p.err;
    }
    EXPECT_NE(parse({"--json"}).err.find("a subcommand is required but one was not provided"),
              std::string::npos);
}

// The conversion to nanoseconds is exact where the value allows it: 2.25 gives 2,250,000,000 ns
// and 1e-9 gives 1 ns. 1e300 is capped at some duration longer than a year. Zero of either sign,
// negatives, NaN and both infinities all fail with an Invalid error, and its message puts "--"
// before the option name it was given.
TEST(SecondsArg, AcceptsFinitePositiveOnly) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(*vizizaru::seconds_arg("seconds", 2.25), nanoseconds(2'250'000'000));
    EXPECT_EQ(*vizizaru::seconds_arg("seconds", 1e-9), nanoseconds(1));
    EXPECT_EQ(*vizizaru::seconds_arg("seconds", 0.1), nanoseconds(100'000'000));
    // Far beyond any wait: limited, never an abort or an overflow.
    auto huge = vizizaru::seconds_arg("seconds", 1e300);
    ASSERT_TRUE(huge);
    EXPECT_GT(*huge, std::chrono::hours(24 * 365));
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {0.0, -0.0, -1.0, std::nan(""), inf, -inf}) {
        auto r = vizizaru::seconds_arg("scan-timeout", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "--scan-timeout must be a positive number of seconds");
        EXPECT_TRUE(r.error().is(zarvo::Error::Kind::Invalid));
    }
}

}  // namespace
