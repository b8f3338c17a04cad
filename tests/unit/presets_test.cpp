/*
 * Tests the vizizaru presets module. It covers where its file is found from the environment, the
 * checks on preset numbers and names, and parsing and writing of the JSON text. It also covers the
 * Store that lists, sets, finds and removes presets in one file. Environment lets a row change
 * process environment variables and restores them when it goes out of scope, so rows cannot leak
 * into one another. The file tests work in a TempDir, and the last one forks processes that change
 * one store at the same time.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "presets.hpp"
#include "process.hpp"

namespace {

using vizizaru::presets::Preset;
using vizizaru::presets::Store;
namespace presets = vizizaru::presets;

// Sets the environment variables for one test and puts them back after it.
class Environment {
  public:
    // Saves a variable's value, or its absence, only on the first set through this object, so
    // later sets of the same name still restore what was there before it. A null value unsets the
    // variable.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts each saved value back, and unsets the variables that were absent.
    ~Environment() {
        for (const auto& [name, value] : saved_)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Presets, FileIsFoundWhereTheServiceOrTheUserKeepsState) {
    struct Case {
        const char* state_directory;
        const char* xdg_state_home;
        const char* home;
        std::optional<std::string> file;
    };
    // The rows show an order of choice. STATE_DIRECTORY wins, and only its first colon-separated
    // entry is used. Failing that, an absolute XDG_STATE_HOME gets vizizaru/presets.json appended;
    // failing that, HOME/.local/state. Empty or relative values count as unset, and with none of
    // the three there is no file.
    const Case cases[] = {
        {"/var/lib/vizizaru", "/x", "/home/a", "/var/lib/vizizaru/presets.json"},
        {"/var/lib/vizizaru:/var/lib/other", nullptr, nullptr, "/var/lib/vizizaru/presets.json"},
        {nullptr, "/home/a/state", "/home/a", "/home/a/state/vizizaru/presets.json"},
        // A relative XDG folder is to be ignored.
        {nullptr, "state", "/home/a", "/home/a/.local/state/vizizaru/presets.json"},
        {"", "", "/home/a", "/home/a/.local/state/vizizaru/presets.json"},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh Environment in each iteration restores the three variables before the next row
        // sets them.
        Environment env;
        env.set("STATE_DIRECTORY", c.state_directory);
        env.set("XDG_STATE_HOME", c.xdg_state_home);
        env.set("HOME", c.home);
        const auto file = presets::default_file();
        EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file)
            << (c.state_directory ? c.state_directory : "-") << " "
            << (c.xdg_state_home ? c.xdg_state_home : "-");
    }
}

TEST(Presets, NumbersAndNamesAreChecked) {
    // Only whole values from 0 to 254 pass. Absent, negative, 255, fractional, NaN and huge inputs
    // are refused.
    for (double ok : {0.0, 1.0, 89.0, 254.0}) EXPECT_EQ(presets::parse_number(ok), int(ok));
    for (std::optional<double> bad :
         {std::optional<double>{}, std::optional(-1.0), std::optional(255.0),
          std::optional(2.5), std::optional(std::nan("")), std::optional(1e300)})
        EXPECT_FALSE(presets::parse_number(bad));
    // An empty name is accepted and means no name. A newline, a lone \xff byte or 65 characters
    // are refused.
    EXPECT_EQ(presets::check_name("").value(), std::nullopt);
    EXPECT_EQ(presets::check_name("Stage left").value(), "Stage left");
    for (std::string bad : {std::string("a\nb"), std::string("\xff"), std::string(65, 'x')})
        EXPECT_FALSE(presets::check_name(bad)) << bad;
}

TEST(Presets, FilesThatAreNotPresetsAreRefusedWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid JSON"},
        {"[]", "invalid JSON"},
        {R"({"version":2,"presets":[]})", "version"},
        {R"({"version":1})", "\"presets\" must be a list"},
        {R"({"version":1,"presets":[{"number":300,"pan":0,"tilt":0,"roll":0}]})", "preset 1"},
        {R"({"version":1,"presets":[{"number":1,"pan":0,"tilt":0}]})", "\"roll\""},
        {R"({"version":1,"presets":[{"number":1,"pan":4000,"tilt":0,"roll":0}]})", "\"pan\""},
        {R"({"version":1,"presets":[{"number":1,"pan":0,"tilt":0,"roll":0},)"
         R"({"number":1,"pan":0,"tilt":0,"roll":0}]})",
         "twice"},
        {R"({"version":1,"presets":[{"number":1,"name":7,"pan":0,"tilt":0,"roll":0}]})", "name"},
    };
    for (const auto& [text, reason] : cases) {
        // A reason need only appear somewhere in the error text, so the message may carry context
        // around it.
        auto read = presets::from_text(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().find(reason), std::string::npos) << text << ": " << read.error();
    }
}

TEST(Presets, TextReadsBackSortedByNumber) {
    // Written out of order, with and without a name, to show that the text round-trips and that
    // reading sorts by number.
    const std::vector<Preset> written = {{9, "door", {10.5, -3, 0}}, {0, std::nullopt, {-170, 0, 1}}};
    auto read = presets::from_text(presets::file_text(written));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<Preset>{written[1], written[0]}));
}

TEST(Presets, StoreSetsReplacesAndDeletes) {
    testing_support::TempDir dir;
    const Store store(dir.file("state/vizizaru/presets.json"));
    // Before any set, listing gives an empty list rather than an error.
    EXPECT_EQ(store.list().value(), std::vector<Preset>{});
    ASSERT_TRUE(store.set({3, "a", {1, 2, 3}}));
    // Setting a number that is already stored replaces that preset, as find(3) shows below.
    ASSERT_TRUE(store.set({3, "b", {4, 5, 6}}));
    ASSERT_TRUE(store.set({1, std::nullopt, {0, 0, 0}}));
    EXPECT_EQ(store.find(3).value(), (Preset{3, "b", {4, 5, 6}}));
    ASSERT_TRUE(store.remove(1));
    // Removing a number that is no longer stored reports failure.
    EXPECT_FALSE(store.remove(1));
    EXPECT_FALSE(store.find(1));
    EXPECT_EQ(store.list()->size(), 1u);
}

TEST(Presets, AFileThatCannotBeReadIsNeverReplaced) {
    testing_support::TempDir dir;
    // The file holds text that does not parse. Both changes must fail and leave its bytes as they
    // were.
    const std::string file = dir.write("presets.json", "{ not json, but the user's");
    const Store store(file);
    EXPECT_FALSE(store.set({1, std::nullopt, {0, 0, 0}}));
    EXPECT_FALSE(store.remove(1));
    EXPECT_EQ(testing_support::read_file(file), "{ not json, but the user's");
}

// Processes changing the presets at once (a server and a shell) never lose each other's changes.
TEST(Presets, ChangesFromSeveralProcessesAtOnceAreAllKept) {
    testing_support::TempDir dir;
    const Store store(dir.file("presets.json"));
    // Each process sets its own 25 numbers, p * 25 + i, so 4 processes cover 0 to 99 with no
    // overlap. If every change is kept, 100 distinct numbers remain.
    constexpr int kProcesses = 4, kEach = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            // Every set is tried even after one fails, and the exit status tells whether all
            // succeeded. _exit leaves the child without running the parent's exit handlers.
            for (int i = 0; i < kEach; ++i)
                ok = store.set({p * kEach + i, std::nullopt, {double(p), double(i), 0}}) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = store.list();
    ASSERT_TRUE(all) << all.error();
    std::set<int> numbers;
    for (const auto& p : *all) numbers.insert(p.number);
    // Any change lost to a concurrent writer shows up as fewer than 100 numbers.
    EXPECT_EQ(numbers.size(), std::size_t(kProcesses * kEach));
}

}  // namespace
