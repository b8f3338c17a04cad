/*
 * Checks that program_text renders a Program as JSON which Program::from_json reads back as the
 * same program, and that save_program replaces a file's contents in place. The round-trip and
 * exact-text tests pin down the writer. The save tests check several things: the old permission
 * bits survive, no other entry is left in the directory, and a symbolic link stays a link while
 * its target is replaced. A program that validation refuses, or a path inside a missing directory,
 * fails with "can't save PATH: reason" and leaves the old text as it was.
 */
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "process.hpp"
#include "program_file.hpp"

namespace {

using vizizaru::program_text;
using vizizaru::save_program;
using zarvo::Keyframe;
using zarvo::Program;

// Returns the sorted file names, so a test can compare the whole directory to an exact vector
// whatever order the iterator yields them in.
std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProgramFile, TextReadsBackToTheSameProgram) {
    // The cases are a named program with some axes absent, no name, an empty name with negative
    // zeros, and a name with quotes, a backslash, non-ASCII text and a newline next to 1e-7 and
    // 0.30000000000000004.
    const std::vector<Program> programs = {
        {1, "Sweep", {{-90, 10, std::nullopt, 5, 0}, {90, std::nullopt, std::nullopt, 10, 2}}},
        {1, std::nullopt, {{std::nullopt, std::nullopt, -12.3, 0.1, 3600}}},
        {1, "", {{0.1, -0.0, 3276.7, 25.5, -0.0}}},
        {1, "quotes \" and \\ and ünïcode\n", {{1e-7, 0.30000000000000004, -3276.7, 2.5, 0.05}}},
    };
    for (const auto& p : programs) {
        const std::string text = program_text(p);
        auto back = Program::from_json(text);
        ASSERT_TRUE(back) << text << back.error().text();
        // Program equality is the field-by-field check, which treats -0.0 and 0.0 as equal.
        EXPECT_EQ(*back, p) << text;
        for (std::size_t i = 0; i < p.keyframes.size(); ++i) {
            // -0 stays -0: equality alone would not tell.
            EXPECT_EQ(std::signbit(p.keyframes[i].hold), std::signbit(back->keyframes[i].hold));
        }
    }
}

TEST(ProgramFile, TextKeepsTheFormatsOrderAndLeavesOutWhatIsAbsent) {
    // Only tilt is set and there is no name, so the expected text has no name, pan or roll keys.
    // Whole numbers get a trailing .0, and each level is indented two spaces.
    const Program p{1, std::nullopt, {{std::nullopt, 10, std::nullopt, 5, 0}}};
    EXPECT_EQ(program_text(p),
              "{\n  \"version\": 1,\n  \"keyframes\": [\n    {\n      \"tilt\": 10.0,\n"
              "      \"duration\": 5.0,\n      \"hold\": 0.0\n    }\n  ]\n}\n");
}

TEST(ProgramFile, SaveReplacesTheFileWholeAndLeavesNothingBeside) {
    testing_support::TempDir dir;
    const std::string path = dir.write("prog.json", "old text");
    ::chmod(path.c_str(), 0640);
    const Program p{1, "A", {{1, 2, 3, 4, 5}}};
    ASSERT_TRUE(save_program(path, p));
    EXPECT_EQ(testing_support::read_file(path), program_text(p));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Mode 0640, set on the old file before the save, must still be the mode of the new one.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only prog.json remains, so nothing the save wrote beside it is left over.
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"prog.json"});

    // A new file in the directory.
    ASSERT_TRUE(save_program(dir.file("new.json"), p));
    EXPECT_EQ(testing_support::read_file(dir.file("new.json")), program_text(p));
}

TEST(ProgramFile, SaveThroughASymbolicLinkReplacesItsTarget) {
    testing_support::TempDir dir;
    const std::string target = dir.write("real.json", "old");
    // The link is relative, so it resolves to real.json in the same directory.
    std::filesystem::create_symlink("real.json", dir.file("link.json"));
    const Program p{1, "A", {{1, 2, 3, 4, 5}}};
    ASSERT_TRUE(save_program(dir.file("link.json"), p));
    // The link is still a link, and the new text went into real.json.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.json")));
    EXPECT_EQ(testing_support::read_file(target), program_text(p));
}

TEST(ProgramFile, SaveRefusesWhatPlayWouldRefuseAndKeepsTheOldFile) {
    testing_support::TempDir dir;
    const std::string path = dir.write("prog.json", "old text");
    struct Bad {
        Program program;
        std::string message;
    };
    // Each case fails a different check. The NaN pan cannot come from a file, but an in-memory
    // Program can hold it.
    const std::vector<Bad> cases = {
        {{1, "A", {}}, "the program has no keyframes"},
        {{1, "A", {{1, 2, 3, 40, 0}}}, "keyframe 1: a move takes 0.1 to 25.5 seconds, not 40"},
        {{1, "A", {{std::numeric_limits<double>::quiet_NaN(), 0, 0, 1, 0}}},
         "keyframe 1: pan NaN degrees is out of range (±3276.7)"},
    };
    for (const auto& c : cases) {
        auto saved = save_program(path, c.program);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().display(), "can't save " + path + ": " + c.message);
    }
    // After all three refused saves, the file still holds its first text.
    EXPECT_EQ(testing_support::read_file(path), "old text");
}

TEST(ProgramFile, SaveWhereNoFileCanBeMadeFailsCleanly) {
    testing_support::TempDir dir;
    // The directory named missing does not exist, so no file can be created there.
    const std::string path = dir.file("missing/prog.json");
    auto saved = save_program(path, Program{1, "A", {{1, 2, 3, 4, 5}}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "can't save " + path + ": No such file or directory");
    // The failed save created neither the subdirectory nor any file.
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{});
}

}  // namespace
