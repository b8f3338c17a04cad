/*
 * Checks what guards the server's access: random tokens and the file that keeps one, whole-token
 * comparison, the Host and Origin headers a request may carry, the names the machine answers to,
 * and slowing down repeated failures per client address. The token file is created private when
 * missing and refused when it is shared, linked or malformed. Access is built from the allowed
 * names, the port and optional extra origins, and judges each header by itself. FailedAttempts
 * keeps waits per address in a table of bounded size.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "process.hpp"
#include "serve/access.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using vizizaru::serve::Access;
using vizizaru::serve::FailedAttempts;

// 22 characters of 6 bits each carry 132 bits; the test also checks that two calls give different
// tokens.
TEST(Token, IsTwentyTwoUrlSafeCharactersAndNeverTheSameTwice) {
    auto a = vizizaru::serve::new_token();
    auto b = vizizaru::serve::new_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 22u);
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(TokenFile, CreatedPrivateWhenMissingReadWhenPrivateRefusedOtherwise) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        mode_t mode;
        std::string expected_token;  // empty: an error is expected
        std::string error_part;
    };
    // The token is the file's first line; what follows it, and a CR before the newline, are
    // dropped.
    const std::string good = "abcdefghijklmnopQRST";
    // Any permission for group or others refuses the file, with a message giving its mode and a
    // chmod hint; an empty file, a too short token and one with a space hold no token.
    const Case cases[] = {
        {"a private file", good + "\n", 0600, good, ""},
        {"a line ending in CR LF", good + "\r\nmore\n", 0600, good, ""},
        {"readable by others", good + "\n", 0644, "", "chmod 600"},
        {"writable by the group", good + "\n", 0620, "", "(mode 0620)"},
        {"empty", "", 0600, "", "holds no token"},
        {"too short", "short\n", 0600, "", "holds no token"},
        {"with a space", "abcdefgh ijklmnopq\n", 0600, "", "holds no token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("token", *c.content);
        // chmod after writing sets the exact mode, whatever the process umask left.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto got = vizizaru::serve::load_or_create_token(path);
        if (c.expected_token.empty()) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
            // Every error names the file's path.
            EXPECT_NE(got.error().find(path), std::string::npos) << got.error();
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->token, c.expected_token);
            // A token read from an existing file is not reported as created.
            EXPECT_FALSE(got->created);
        }
    }
}

TEST(TokenFile, AMissingFileIsCreatedWithANewTokenThatLaterRunsRead) {
    TempDir dir;
    const auto path = dir.file("token");
    auto made = vizizaru::serve::load_or_create_token(path);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->created);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A new file gets mode 0600 exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = vizizaru::serve::load_or_create_token(path);
    ASSERT_TRUE(again) << again.error();
    // A second run reads the token the first one wrote.
    EXPECT_EQ(again->token, made->token);
    EXPECT_FALSE(again->created);
}

TEST(TokenFile, ALinkADirectoryOrAMissingFolderIsAClearError) {
    TempDir dir;
    const auto target = dir.write("real", "abcdefghijklmnopQRST\n");
    ::chmod(target.c_str(), 0600);
    const auto link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::filesystem::create_directory(dir.file("folder"));
    // A link is refused even though its target is a valid private token file, and a missing folder
    // is not created.
    const std::pair<std::string, std::string> cases[] = {
        {link, "symbolic link"},
        {dir.file("folder"), "not a regular file"},
        {dir.file("missing/token"), "cannot create the token file"},
    };
    for (const auto& [path, part] : cases) {
        SCOPED_TRACE(path);
        auto got = vizizaru::serve::load_or_create_token(path);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(part), std::string::npos) << got.error();
    }
}

TEST(Token, ComparedWholly) {
    using vizizaru::serve::same_token;
    // same_token accepts only equal whole strings, and an empty token matches nothing, not even
    // another empty one.
    EXPECT_TRUE(same_token("abcdefghijklmnop", "abcdefghijklmnop"));
    EXPECT_FALSE(same_token("abcdefghijklmnoq", "abcdefghijklmnop"));
    EXPECT_FALSE(same_token("abcdefghijklmno", "abcdefghijklmnop"));    // a prefix
    EXPECT_FALSE(same_token("abcdefghijklmnopq", "abcdefghijklmnop"));  // longer
    EXPECT_FALSE(same_token("", ""));                                   // no token set
}

TEST(Access, HostHeaders) {
    const Access access({"localhost", "127.0.0.1", "::1", "Rig-Pi", "192.168.1.20"}, 8080);
    // A host matches one of the names regardless of letter case, with a trailing dot allowed, and
    // either no port or a numeric one such as 8080. An IPv6 name needs its brackets, and any
    // longer name, or a port with letters or no digits, is refused.
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},
        {"LOCALHOST.", true},
        {"localhost:8080", true},
        {"127.0.0.1:8080", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"rig-pi:8080", true},
        {"192.168.1.20:8080", true},
        {"evil.example", false},  // a rebound name
        {"evil.example:8080", false},
        {"localhost.evil.example", false},  // no suffix or prefix matches
        {"127.0.0.1.nip.example", false},
        {"localhost:80x", false},
        {"localhost:", false},
        {"::1", false},  // an IPv6 address without brackets
        {"[::1", false},
        {"", false},
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(access.allows_host(host), allowed) << host;
}

TEST(Access, OriginHeaders) {
    const Access access({"localhost", "::1", "rig-pi"}, 8080, {"https://Gimbal.example.org/"});
    // A browser origin must be http with one of the names and exactly the listening port. An extra
    // origin given to Access matches whatever its letter case and trailing slash, with no port
    // added; any path, longer name, other scheme, or "null" is refused.
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:8080", true},
        {"http://rig-pi:8080", true},
        {"http://[::1]:8080", true},
        {"https://gimbal.example.org", true},  // the user's TLS proxy
        {"http://localhost", false},           // another port (80)
        {"http://localhost:8081", false},
        {"https://localhost:8080", false},
        {"http://evil.example:8080", false},
        {"http://localhost:8080.evil.example", false},
        {"http://localhost.evil.example:8080", false},
        {"http://localhost:8080/", false},
        {"https://gimbal.example.org.evil.example", false},
        {"null", false},
        {"", false},
    };
    for (const auto& [origin, allowed] : cases)
        EXPECT_EQ(access.allows_origin(origin, true), allowed) << origin;
    EXPECT_TRUE(access.allows_origin("", false));  // not a browser
    // With port 80, the origin without a port matches, but a colon followed by no port does not.
    EXPECT_TRUE(Access({"localhost"}, 80).allows_origin("http://localhost", true));
    EXPECT_FALSE(Access({"localhost"}, 80).allows_origin("http://localhost:", true));
}

TEST(Access, TheMachineAlwaysAnswersToItsLoopbackNamesAndItsListeningAddress) {
    auto names = vizizaru::serve::machine_names("192.0.2.7", false);
    for (const char* name : {"localhost", "127.0.0.1", "::1", "192.0.2.7"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    auto every = vizizaru::serve::machine_names("0.0.0.0", true);
    EXPECT_NE(std::find(every.begin(), every.end(), "127.0.0.1"), every.end());
}

TEST(FailedAttempts, AFewAreFreeThenEachWaitsLongerUpToACeilingAndSuccessForgets) {
    FailedAttempts attempts;
    const auto t0 = FailedAttempts::Clock::now();
    // The first kFree failures cost no wait.
    for (unsigned i = 0; i < FailedAttempts::kFree; ++i) {
        EXPECT_EQ(attempts.wait("10.0.0.2", t0), 0s);
        attempts.failed("10.0.0.2", t0);
    }
    // After kFree failures the wait is kFirstWait, and each further failure doubles it.
    EXPECT_EQ(attempts.wait("10.0.0.2", t0), FailedAttempts::kFirstWait);
    attempts.failed("10.0.0.2", t0);
    EXPECT_EQ(attempts.wait("10.0.0.2", t0), 2 * FailedAttempts::kFirstWait);
    // Waits count from the failure's time, so 100 ms later there is 100 ms less to wait.
    EXPECT_EQ(attempts.wait("10.0.0.2", t0 + 100ms), 2 * FailedAttempts::kFirstWait - 100ms);
    for (int i = 0; i < 20; ++i) attempts.failed("10.0.0.2", t0);
    // Twenty more failures are capped at kLongestWait.
    EXPECT_EQ(attempts.wait("10.0.0.2", t0), FailedAttempts::kLongestWait);
    EXPECT_EQ(attempts.wait("10.0.0.3", t0), 0s);  // another address is not slowed
    // A success drops the address's record, so its next wait is zero.
    attempts.succeeded("10.0.0.2");
    EXPECT_EQ(attempts.wait("10.0.0.2", t0), 0s);
}

TEST(FailedAttempts, KeepsAtMostItsCapacityForgettingTheLeastRecent) {
    FailedAttempts attempts(2);
    const auto t0 = FailedAttempts::Clock::now();
    // With capacity 2, "a" last failed at t0 and "b" at t0 + 1s, so "a" is the least recent when
    // "c" arrives.
    for (int i = 0; i < 5; ++i) {
        attempts.failed("a", t0);
        attempts.failed("b", t0 + 1s);
    }
    attempts.failed("c", t0 + 2s);  // "a" goes
    // Once forgotten, "a" starts over with no wait, while "b" keeps its penalty.
    EXPECT_EQ(attempts.wait("a", t0 + 2s), 0s);
    EXPECT_GT(attempts.wait("b", t0 + 1s), 0s);
}

}  // namespace
