// `vizizaru --generate KIND`: the completion scripts written from the command-line definition,
// and the help that stays as it was (the option is hidden; a positional argument is named once).

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"

namespace {

struct Parsed {
    bool has_cli;
    int status;
    std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vizizaru");
    std::ostringstream out, err;
    auto r = vizizaru::parse_command_line(args, out, err);
    return {r.cli.has_value(), r.exit_status, out.str(), err.str()};
}

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST(Generate, EachShellGetsAScriptWithEveryCommandAndOption) {
    for (const char* kind : {"complete-bash", "complete-zsh", "complete-fish"}) {
        auto p = parse({"--generate", kind});
        EXPECT_FALSE(p.has_cli) << kind;
        EXPECT_EQ(p.status, 0) << kind;
        EXPECT_EQ(p.err, "") << kind;
        for (const char* word : {"scan", "telemetry", "speed", "move", "play", "help", "check",
                                 "scan-timeout", "verbose", "simulate", "json"})
            EXPECT_NE(p.out.find(word), std::string::npos) << kind << " lacks " << word;
        // The hidden option completes nowhere: it is named only in the generated-by comment.
        EXPECT_EQ(count(p.out, "--generate"), 1u) << kind;
    }
}

// A value completes to what the option declares it is: the command run at each arrival is a
// program of the system, not one of this tool's commands; `help` takes one of those.
TEST(Generate, ValuesCompleteByTheirKind) {
    const auto bash = parse({"--generate", "complete-bash"}).out;
    EXPECT_NE(bash.find("--on-arrival) COMPREPLY=($(compgen -c -- \"$cur\"))"), std::string::npos)
        << bash;
    EXPECT_NE(bash.find("--plot) _filedir;"), std::string::npos) << bash;
    const auto zsh = parse({"--generate", "complete-zsh"}).out;
    EXPECT_NE(zsh.find(":COMMAND:_command_names -e"), std::string::npos) << zsh;
    EXPECT_NE(zsh.find(":COMMAND:_vizizaru_commands"), std::string::npos) << zsh;
}

TEST(Generate, UnknownKindIsAUsageError) {
    for (auto args :
         std::vector<std::vector<std::string>>{{"--generate", "complete-tcsh"}, {"--generate"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.has_cli);
        EXPECT_EQ(p.status, 2) << p.err;
        EXPECT_NE(p.err.find("Usage: vizizaru"), std::string::npos) << p.err;
    }
}

TEST(Generate, HelpStaysAsItWas) {
    auto top = parse({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out.find("--generate"), std::string::npos) << top.out;
    for (auto args : std::vector<std::vector<std::string>>{{"help", "play"}, {"play", "--help"}}) {
        auto p = parse(args);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(count(p.out, "PROGRAM"), 2u) << p.out;  // the usage line and Positionals
        EXPECT_NE(p.out.find("  PROGRAM REQUIRED"), std::string::npos) << p.out;
    }
}

}  // namespace
