// The command vocabulary is declared once; these tests check that what the user sees of it in
// each place (the command line's parser and help, the shell's help, the shell's Tab completion)
// offers the same commands and options.

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands/registry.hpp"
#include "commands/session_help.hpp"
#include "shell/tab_completion.hpp"

namespace {

using namespace vizizaru;
using Names = std::set<std::string>;

// The long options a help text lists in its option column ("  -v,--verbose  …").
Names options_in_cli_help(const std::string& help) {
    // Keeps long names only: a line "  -v,--verbose  …" captures "-v,--verbose", which is split at
    // commas, and only "--verbose" is kept, because commands declare their options by long name.
    Names names;
    std::istringstream lines(help);
    static const std::regex option_column(R"(^\s+(-[-\w]+(,-[-\w]+)*))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, option_column)) continue;
        std::istringstream names_of(m[1].str());
        for (std::string name; std::getline(names_of, name, ',');)
            if (name.starts_with("--")) names.insert(name);
    }
    return names;
}

// The long options named in a line of the shell's help.
Names options_in_text(const std::string& text) {
    Names names;
    // The match ends at the first character that is not a lowercase letter or hyphen, so
    // "--scan-timeout=S" yields "--scan-timeout", and a lone "--" followed by a space matches
    // nothing.
    static const std::regex option(R"(--[a-z][-a-z]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

// Options that every command's own help also lists; they are removed before that help is compared
// with the command's declared options.
Names global_names() {
    Names names{"--help", "--version"};
    for (const auto& option : commands::global_options()) names.insert(std::string(option.name));
    return names;
}

Names without(Names names, const Names& removed) {
    for (const auto& r : removed) names.erase(r);
    return names;
}

// Asks for "vizizaru COMMAND --help", which must exit with status 0, and returns what it printed.
std::string cli_help(std::string_view command) {
    std::ostringstream out, err;
    auto parsed = parse_command_line({"vizizaru", std::string(command), "--help"}, out, err);
    EXPECT_EQ(parsed.exit_status, 0) << err.str();
    return out.str();
}

// The entry of the shell's help list for `command`: its line and, for a long synopsis, the next.
std::string shell_help_entry(const commands::CommandSpec& command) {
    const std::string list = commands::session_help();
    const std::string head = "\n  " + std::string(command.name);
    auto start = list.find(head);
    // A match counts only when a space, comma or newline follows the name, so a name that begins
    // another one (such as "st" within "status") does not stop the search at the longer command.
    while (start != std::string::npos &&
           std::string_view(" ,\n").find(list[start + head.size()]) == std::string_view::npos)
        start = list.find(head, start + 1);
    EXPECT_NE(start, std::string::npos) << command.name << " is missing from:\n" << list;
    if (start == std::string::npos) return {};
    // A description on a line of its own (indented past the names) belongs to this entry.
    auto end = list.find('\n', start + 1);
    // Continuation lines start with four spaces, so they are taken into the entry. The substring
    // starts after the leading newline, and when no newline follows, a length of npos takes the
    // rest of the list.
    while (end != std::string::npos && list.compare(end + 1, 4, "    ") == 0)
        end = list.find('\n', end + 1);
    return list.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

Names completed(const std::string& line) {
    // The cursor sits at the end of the line, so the last word (possibly empty) is the one
    // completed.
    auto found = shell::completions(line, line.size());
    return Names(found.begin(), found.end());
}

// For each command, the declared non-positional options must match what three places list: the
// command-line help of each one-shot command that has a `build`, without the global options; the
// shell's help entry; and Tab completion after "NAME --", without `--help`.
TEST(CommandRegistry, ParserShellHelpAndCompletionOfferTheSameOptions) {
    for (const auto& command : commands::all()) {
        SCOPED_TRACE(std::string(command.name));
        Names declared;
        for (const auto& option : command.options)
            if (!option.positional()) declared.insert(std::string(option.name));

        if (command.one_shot() && command.build) {
            EXPECT_EQ(without(options_in_cli_help(cli_help(command.name)), global_names()),
                      declared);
        }
        // Commands not in the session have no shell help entry or completion, so only the
        // command-line check applies to them.
        if (!command.in_session()) continue;
        EXPECT_EQ(options_in_text(shell_help_entry(command)), declared);
        EXPECT_EQ(without(completed(std::string(command.name) + " --"), {"--help"}), declared);
    }
}

// An empty line and the word after `help` both complete to every session command name and alias.
// The sets are ordered, so "st" gives "status" and then "stop".
TEST(CommandRegistry, TheShellCompletesAndListsEverySessionCommand) {
    Names session;
    for (const auto& command : commands::all()) {
        if (!command.in_session()) continue;
        session.insert(std::string(command.name));
        if (!command.alias.empty()) session.insert(std::string(command.alias));
    }
    EXPECT_EQ(completed(""), session);
    EXPECT_EQ(completed("help "), session);
    EXPECT_THAT(completed("st"), testing::ElementsAre("status", "stop"));
}

// A choice argument completes from its listed words, and parsing takes only those whole words:
// "go", though it starts "goto", is refused with status 2 and the full list of choices.
TEST(CommandRegistry, AChoiceIsCompletedAndCheckedFromItsWords) {
    EXPECT_EQ(completed("preset "), (Names{"delete", "goto", "list", "set"}));
    EXPECT_EQ(completed("preset s"), (Names{"set"}));
    EXPECT_EQ(completed("preset set "), Names{});  // a number comes next, nothing to offer
    for (std::string action : {"list", "set", "goto", "delete"}) {
        std::ostringstream out, err;
        EXPECT_TRUE(parse_command_line({"vizizaru", "preset", action}, out, err).cli) << action;
    }
    std::ostringstream out, err;
    const auto refused = parse_command_line({"vizizaru", "preset", "go"}, out, err);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(err.str().find("'go' is not one of list, set, goto, delete"), std::string::npos)
        << err.str();
}

// A command counts as listed when a line of the top-level help starts with two spaces and its name
// followed by a space, and that must hold exactly for the one-shot commands.
TEST(CommandRegistry, EveryOneShotCommandIsInTheCommandLineHelp) {
    std::ostringstream out, err;
    parse_command_line({"vizizaru", "--help"}, out, err);
    for (const auto& command : commands::all()) {
        const bool listed =
            out.str().find("\n  " + std::string(command.name) + " ") != std::string::npos;
        EXPECT_EQ(listed, command.one_shot()) << command.name;
    }
}

// Every `needs` must name an option of the same command; otherwise an option could depend on one
// that the command never accepts.
TEST(CommandRegistry, OptionsThatNeedAnotherNameOneOfTheSameCommand) {
    for (const auto& command : commands::all()) {
        for (const auto& option : command.options) {
            if (option.needs.empty()) continue;
            EXPECT_NE(commands::find_option(command, option.needs), nullptr)
                << command.name << " " << option.name;
        }
    }
}

// What the network front ends will be refused: running a shell command, writing a file,
// needing a terminal, reading any path, ending the server's session.
TEST(CommandRegistry, MarksForTheNetwork) {
    using commands::Network;
    // On an unknown option name this records a failure and returns a default OptionSpec, so the
    // comparisons that follow fail rather than stop the test. The command itself is expected to
    // exist, since `find` is dereferenced.
    auto option = [](std::string_view command, std::string_view name) {
        for (const auto& o : commands::find(command)->options)
            if (o.name == name) return o;
        ADD_FAILURE() << command << " " << name;
        return commands::OptionSpec{};
    };
    EXPECT_EQ(option("play", "--on-arrival").network, Network::refused);
    EXPECT_EQ(option("play", "--plot").network, Network::refused);
    EXPECT_EQ(option("play", "PROGRAM").network, Network::programs_folder);
    EXPECT_EQ(option("play", "--check").network, Network::allowed);
    for (std::string_view name : {"record", "quit", "shell", "scan"})
        EXPECT_EQ(commands::find(name)->network, Network::refused) << name;
    for (std::string_view name : {"speed", "move", "play", "hold"})
        EXPECT_TRUE(commands::find(name)->moves_gimbal) << name;
    for (std::string_view name : {"stop", "status", "attitude", "telemetry", "wait", "help"})
        EXPECT_FALSE(commands::find(name)->moves_gimbal) << name;
}

// Numbers complete to nothing, paths complete to matching files and directories with a trailing
// slash, and an unknown or non-session command offers no options.
TEST(CommandRegistry, ShellTabCompletionOfValues) {
    // A number completes to nothing; a program to files; after `help`, command names.
    EXPECT_TRUE(completed("speed --pan ").empty());
    EXPECT_TRUE(completed("wait ").empty());
    EXPECT_THAT(completed("help te"), testing::ElementsAre("telemetry"));
    EXPECT_THAT(completed("play --check " TEST_DATA_DIR "/json-test-su"),
                testing::ElementsAre(TEST_DATA_DIR "/json-test-suite/"));
    EXPECT_THAT(completed("play --plot " TEST_DATA_DIR "/json-test-su"),
                testing::ElementsAre(TEST_DATA_DIR "/json-test-suite/"));
    EXPECT_TRUE(completed("nosuch --").empty());
    EXPECT_TRUE(completed("scan --").empty());  // not a command of the session
}

// The manual page is written by hand: every command and option must be in it.
TEST(CommandRegistry, TheManualPageDescribesEveryCommandAndOption) {
    // The page lives two directories above the test data, in the docs folder.
    std::ifstream file(TEST_DATA_DIR "/../../docs/vizizaru.1.scd");
    ASSERT_TRUE(file) << "docs/vizizaru.1.scd";
    const std::string page{std::istreambuf_iterator<char>(file), {}};
    auto described = [&](std::string_view name) {
        // A name counts as described only in bold markup, for example "*--plot*"; a plain mention
        // does not count.
        return page.find(fmt::format("*{}*", name)) != std::string::npos;
    };
    for (const auto& option : commands::global_options()) EXPECT_TRUE(described(option.name));
    for (const auto& command : commands::all()) {
        EXPECT_TRUE(described(command.name)) << command.name;
        for (const auto& option : command.options) {
            if (option.positional()) continue;
            EXPECT_TRUE(described(option.name)) << command.name << " " << option.name;
        }
    }
}

// Flags, positional names, command names and `--generate` are all reported as taking no value.
TEST(CommandRegistry, OptionsThatTakeAValue) {
    for (std::string_view word :
         {"--id", "--name", "--scan-timeout", "--seconds", "--pan", "--tilt", "--roll", "--plot",
          "--on-arrival", "--arrival-timeout", "--duration", "--hold", "--step"})
        EXPECT_TRUE(commands::takes_value(word)) << word;
    for (std::string_view word : {"--json", "-v", "--verbose", "--simulate", "--check", "--all",
                                  "--keep-going", "PROGRAM", "play", "--generate"})
        EXPECT_FALSE(commands::takes_value(word)) << word;
}

}  // namespace
