// The relaunch run for real through the probe, whose disclaim step does nothing.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"

namespace {

using testing_support::RunOptions;
using testing_support::RunResult;

// What one process of the probe reported before the relaunch.
struct Start {
    // The process id as text, the command-line arguments starting with argv[0], and the
    // environment entries in the order the probe saw them.
    std::string pid;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

struct Report {
    std::vector<Start> starts;
    std::vector<std::string> afters;  // pids of the processes that carried on
};

// Splits the output at NUL bytes and cuts each record at its first colon only, so values such as
// "env:A=x:y" keep their own colons. arg and env records attach to the latest start, and afters
// collect in order. Example: "start:12\0arg:x\0after:13\0" gives starts {12, [x], []} and afters
// [13]. A record before any start, an unknown key, or a tail without a final NUL is reported as a
// failure.
Report parse(const std::string& out) {
    Report report;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\0', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated record at " << at << " in:\n" << out;
            break;
        }
        const std::string rec = out.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = rec.find(':');
        const std::string key = rec.substr(0, colon);
        // A record with no colon keeps its whole text as the key and an empty value, so it ends up
        // reported as unexpected.
        const std::string value = colon == std::string::npos ? "" : rec.substr(colon + 1);
        if (key == "start") {
            report.starts.push_back({value, {}, {}});
        } else if (key == "after") {
            report.afters.push_back(value);
        } else if (!report.starts.empty() && key == "arg") {
            report.starts.back().args.push_back(value);
        } else if (!report.starts.empty() && key == "env") {
            report.starts.back().env.push_back(value);
        } else {
            ADD_FAILURE() << "unexpected record: " << rec;
        }
    }
    return report;
}

// The probe's own variables and the relaunch variable start out unset, as for a user.
RunOptions probe_options() {
    // Ensures no earlier run's settings leak in from the test runner's environment; the limit is
    // 60 s.
    RunOptions options;
    options.unset_env = {"ZARVO_OWN_PERMISSION", "RELAUNCH_PROBE_ACTION",
                         "RELAUNCH_PROBE_DISCLAIM"};
    options.timeout = std::chrono::seconds(60);
    return options;
}

// Arguments include an empty string, a space, a newline, non-ASCII bytes, an option-like word and
// an "=" pair. Each must reach the copy unchanged and in order, with argv[0] the invoked path,
// since run_program passes the program path as argv[0].
TEST(Relaunch, CopyGetsTheSameArgumentsAndEnvironmentWithTheVariableAppended) {
    testing_support::TempDir dir;
    // Invoked under another name than the executable's, so the name as invoked is visible.
    const std::string invoked = dir.file("invoked-as");
    std::filesystem::create_symlink(RELAUNCH_PROBE, invoked);

    RunOptions options = probe_options();
    options.args = {"plain", "", "with space", "line\nbreak", "--help", "\xc3\xbcn\xc3\xaf", "a=b"};
    options.env = {{"RELAUNCH_TEST_EMPTY", ""}, {"RELAUNCH_TEST_LAST", "x=y z"}};
    const RunResult result = testing_support::run_program(invoked, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const Report report = parse(result.out);
    ASSERT_EQ(report.starts.size(), 2u) << "expected the first process and one copy";
    const Start& first = report.starts[0];
    const Start& copy = report.starts[1];

    std::vector<std::string> expected_args{invoked};
    expected_args.insert(expected_args.end(), options.args.begin(), options.args.end());
    EXPECT_EQ(first.args, expected_args);
    EXPECT_EQ(copy.args, expected_args);

    ASSERT_GE(first.env.size(), 2u);
    // run_program appends its env entries after the inherited ones, in order, so the last override
    // is the first process's last entry; the copy must match it entry for entry and add only
    // ZARVO_OWN_PERMISSION=1 at the end.
    EXPECT_EQ(first.env.back(), "RELAUNCH_TEST_LAST=x=y z");
    std::vector<std::string> expected_env = first.env;
    expected_env.push_back("ZARVO_OWN_PERMISSION=1");
    EXPECT_EQ(copy.env, expected_env);

    EXPECT_NE(copy.pid, first.pid);
    EXPECT_EQ(report.afters, std::vector<std::string>{copy.pid}) << "only the copy carries on";
}

struct NoCopyCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool run_from_deleted_file;
};

TEST(Relaunch, WithoutACopyTheToolCarriesOnInTheFirstProcessSilently) {
    // Each case expects a single start record and an after record from that same pid, with status
    // 0 and nothing on standard error.
    const NoCopyCase cases[] = {
        {"variable set to empty", {{"ZARVO_OWN_PERMISSION", ""}}, false},
        {"variable set to 0", {{"ZARVO_OWN_PERMISSION", "0"}}, false},
        {"disclaim step fails", {{"RELAUNCH_PROBE_DISCLAIM", "fail"}}, false},
        {"executable deleted", {{"RELAUNCH_PROBE_ACTION", "delete-self"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        std::string program = RELAUNCH_PROBE;
        if (c.run_from_deleted_file) {
            // The probe deletes the file it runs from, so it runs from a copy of its own.
            program = dir.file("probe-copy");
            std::filesystem::copy_file(RELAUNCH_PROBE, program);
        }
        RunOptions options = probe_options();
        options.args = {"scan", "--json"};
        options.env = c.env;
        const RunResult result = testing_support::run_program(program, options);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const Report report = parse(result.out);
        ASSERT_EQ(report.starts.size(), 1u);
        EXPECT_EQ(report.afters, std::vector<std::string>{report.starts[0].pid});
        if (c.run_from_deleted_file) {
            // Shows the probe really deleted its executable before the relaunch was attempted.
            EXPECT_FALSE(std::filesystem::exists(program));
        }
    }
}

struct StatusCase {
    const char* what;
    const char* action;
    int status;
};

TEST(Relaunch, TheCopysOutcomeBecomesTheExitStatus) {
    // kill:9 maps to 137 = 128 + 9 and kill:15 to 143 = 128 + 15. For signal-group, status 3 can
    // only come from the copy, which exits after catching the signal. Had the group signal ended
    // the first process, its status would reflect that signal instead.
    const StatusCase cases[] = {
        {"copy exits 0", "exit:0", 0},
        {"copy exits 1", "exit:1", 1},
        {"copy exits 2", "exit:2", 2},
        {"copy exits 130", "exit:130", 130},
        {"copy killed by SIGKILL", "kill:9", 137},
        {"copy killed by SIGTERM", "kill:15", 143},
        // A terminal sends Ctrl-C to the whole foreground group: only the copy may react.
        {"Ctrl-C to the process group", "signal-group:2", 3},
        {"SIGTERM to the process group", "signal-group:15", 3},
        {"wait interrupted by a handled signal", "interrupt-wait", 5},
        {"started with SIGCHLD ignored", "ignore-sigchld", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options = probe_options();
        options.env = {{"RELAUNCH_PROBE_ACTION", c.action}};
        const RunResult result = testing_support::run_program(RELAUNCH_PROBE, options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        const Report report = parse(result.out);
        ASSERT_EQ(report.starts.size(), 2u);
        // Two starts and one after record from the second start: the copy alone carried on.
        EXPECT_EQ(report.afters, std::vector<std::string>{report.starts[1].pid});
    }
}

}  // namespace
