/*
 * Checks check_network_line, which decides whether a session command line from the network may
 * run, and plain_file_name, which judges program names. An allowed line comes back as words,
 * possibly rewritten, together with whether it moves the gimbal; a refused line comes back as an
 * error. Program names are looked up in a programs folder, here a temporary one holding
 * sweep.json.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "serve/network_lines.hpp"
#include "session/words.hpp"

namespace {

using testing_support::TempDir;

TEST(NetworkLines, WhatALineFromTheNetworkMayRun) {
    TempDir dir;
    dir.write("sweep.json", "{}");
    const std::filesystem::path programs = dir.path();
    const std::string sweep = dir.file("sweep.json");
    struct Case {
        const char* line;
        std::optional<std::string> rewritten;  // nothing: refused with an error that starts so
        bool moves = false;
        std::string error = "";
        bool with_programs = true;
    };
    // Allowed lines keep their words, except that play's program name becomes its path in the
    // programs folder. play --check passes but does not move the gimbal, and unknown commands pass
    // through for the session to report. Refused are play's --on-arrival and --plot; quit, exit,
    // record, shell and scan; names with a path or dot-dot; names missing from the folder,
    // including one after -- that starts with a dash; and any play when no folder is set.
    const Case cases[] = {
        {"attitude", "attitude"},
        {"status", "status"},
        {"help play", "help play"},
        {"wait 2", "wait 2"},
        {"move --pan 30 --seconds 2", "move --pan 30 --seconds 2", true},
        {"speed --pan=10 --seconds 1", "speed --pan=10 --seconds 1", true},
        {"hold", "hold", true},
        {"play sweep.json", "play " + sweep, true},
        {"play --check sweep.json", "play --check " + sweep, false},
        {"play sweep.json --arrival-timeout 5", "play " + sweep + " --arrival-timeout 5", true},
        {"fly --high", "fly --high"},  // unknown: the session reports it
        {"play sweep.json --on-arrival 'rm -rf ~'",
         {},
         false,
         "play --on-arrival cannot be used from the network"},
        {"play --check sweep.json --plot=/etc/passwd",
         {},
         false,
         "play --plot cannot be used from the network"},
        {"quit", {}, false, "quit cannot be run from the network"},
        {"exit", {}, false, "quit cannot be run from the network"},
        {"record p.json", {}, false, "record cannot be run from the network"},
        {"shell", {}, false, "shell cannot be run from the network"},
        {"scan", {}, false, "scan cannot be run from the network"},
        {"play ../sweep.json", {}, false, "'../sweep.json' is not a program's name"},
        {"play /etc/passwd", {}, false, "'/etc/passwd' is not a program's name"},
        {"play ..", {}, false, "'..' is not a program's name"},
        {"play -- -x.json", {}, false, "no program '-x.json' in the programs folder"},
        {"play other.json", {}, false, "no program 'other.json' in the programs folder"},
        {"play sweep.json",
         {},
         false,
         "play from the network needs a programs folder on the server (serve --programs DIR)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The line is split the way the session splits it, so a quoted phrase such as 'rm -rf ~'
        // stays one word.
        auto words = vizizaru::session::split_words(c.line);
        ASSERT_TRUE(words);
        auto got = vizizaru::serve::check_network_line(
            *words, c.with_programs ? std::optional(programs) : std::nullopt);
        if (c.rewritten) {
            ASSERT_TRUE(got) << got.error();
            // The expected text is split too, so the comparison is between words and not spacing.
            auto expected = vizizaru::session::split_words(*c.rewritten);
            EXPECT_EQ(got->words, *expected);
            EXPECT_EQ(got->moves_gimbal, c.moves);
        } else {
            ASSERT_FALSE(got);
            // Only the start of the error is checked, which leaves room for more detail after it.
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
}

TEST(NetworkLines, PlainFileNames) {
    // A plain name is not empty, not . or .., and has no slash or tab; a leading dot, spaces and
    // non-ASCII letters are allowed.
    for (const char* name : {"sweep.json", ".hidden", "a b.json", "ünïcode.json"})
        EXPECT_TRUE(vizizaru::serve::plain_file_name(name)) << name;
    for (const char* name : {"", ".", "..", "a/b", "/abs", "tab\there"})
        EXPECT_FALSE(vizizaru::serve::plain_file_name(name)) << name;
}

}  // namespace
