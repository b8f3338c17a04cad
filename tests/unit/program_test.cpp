// Keyframe programs: every rule of the file format and of validation, each with the complete
// message the user reads, and the listing helpers.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.hpp"
#include "program_output.hpp"
#include "zarvo/program.hpp"

namespace {

using testing::EndsWith;
using testing::MatchesRegex;
using testing::StartsWith;
using zarvo::Keyframe;
using zarvo::Program;

// One input that must be refused: the file's text and the expected error without the path prefix.
struct Refused {
    const char* file;
    const char* message;  // what follows "PATH: "
};

// Loads `file` from a fresh file and expects "PATH: message".
void expect_refused(const std::vector<Refused>& cases) {
    // One directory serves every case, and each case overwrites program.json, so the path stays
    // the same and only the text changes.
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.write("program.json", c.file);
        auto program = Program::load(path);
        // An accepted input is reported and the loop goes on, so one wrong case doesn't hide the
        // rest. The error is only read once the load has failed.
        if (program) {
            ADD_FAILURE() << "accepted: " << c.file;
            continue;
        }
        // Each error from load is the full path, a colon and a space, then the reason.
        EXPECT_EQ(program.error().text(), path + ": " + c.message) << c.file;
    }
}

// The column is where the reader stood when it noticed the fault. For a missing field that is the
// closing brace of its object: {"version": 1, "name": "x"} ends at column 27. For an unknown or
// repeated key it is the key's closing quote. A key given twice is a duplicate even when its first
// value is null.
TEST(ProgramReader, SchemaFaultsNameTheFieldAndThePlace) {
    expect_refused({
        {R"({})", "invalid program JSON: missing field `keyframes` at line 1 column 2"},
        {R"({"version": 1, "name": "x"})",
         "invalid program JSON: missing field `keyframes` at line 1 column 27"},
        {R"({"keyframes": [{"pan": 1}]})",
         "invalid program JSON: missing field `duration` at line 1 column 25"},
        {R"({"keyframes": [{"pan": 1, "hold": 1, "tilt": null}]})",
         "invalid program JSON: missing field `duration` at line 1 column 50"},
        {R"({"author": "me", "keyframes": []})",
         "invalid program JSON: unknown field `author`, expected one of `version`, `name`, "
         "`keyframes` at line 1 column 9"},
        {R"({"keyframes": [{"pan": 1, "speed": 2, "duration": 1}]})",
         "invalid program JSON: unknown field `speed`, expected one of `pan`, `tilt`, `roll`, "
         "`duration`, `hold` at line 1 column 33"},
        {R"({"keyframes": [{"Pan": 1, "duration": 1}]})",
         "invalid program JSON: unknown field `Pan`, expected one of `pan`, `tilt`, `roll`, "
         "`duration`, `hold` at line 1 column 21"},
        // Control characters of a key are shown escaped, never sent to the terminal raw.
        {"{\"a\\u001b[2J\": 1}",
         "invalid program JSON: unknown field `a\\u001b[2J`, expected one of `version`, `name`, "
         "`keyframes` at line 1 column 13"},
        {R"({"keyframes": [{"pan": 1, "pan": 2, "duration": 1}]})",
         "invalid program JSON: duplicate field `pan` at line 1 column 31"},
        {R"({"keyframes": [{"pan": null, "pan": 2, "duration": 1}]})",
         "invalid program JSON: duplicate field `pan` at line 1 column 34"},
        {R"({"keyframes": [], "keyframes": []})",
         "invalid program JSON: duplicate field `keyframes` at line 1 column 29"},
        {R"({"version": 1, "version": 1, "keyframes": []})",
         "invalid program JSON: duplicate field `version` at line 1 column 24"},
    });
}

// A wrong type names what was found and what was expected: f64 for axes, duration and hold, a
// sequence for keyframes, a string for the name, a struct for whole values. Strings are shown
// re-escaped, and numbers and booleans with their text. For a scalar the column is its last
// character; for an array or object it is the opening bracket. A null hold is refused here,
// although an absent hold reads as 0 and a null axis reads as not set.
TEST(ProgramReader, ValuesOfTheWrongTypeSayWhatWasFoundAndWhatWasExpected) {
    expect_refused({
        {R"({"keyframes": [{"pan": 1, "duration": "5"}]})",
         R"(invalid program JSON: invalid type: string "5", expected f64 at line 1 column 41)"},
        {R"({"keyframes": [{"pan": 1, "duration": null}]})",
         "invalid program JSON: invalid type: null, expected f64 at line 1 column 42"},
        {R"({"keyframes": [{"pan": 1, "duration": 1, "hold": null}]})",
         "invalid program JSON: invalid type: null, expected f64 at line 1 column 53"},
        {R"({"keyframes": [{"pan": true, "duration": 1}]})",
         "invalid program JSON: invalid type: boolean `true`, expected f64 at line 1 column 27"},
        {R"({"keyframes": [{"tilt": [1], "duration": 1}]})",
         "invalid program JSON: invalid type: sequence, expected f64 at line 1 column 25"},
        {R"({"keyframes": [{"roll": {}, "duration": 1}]})",
         "invalid program JSON: invalid type: map, expected f64 at line 1 column 25"},
        {R"({"keyframes": [{"pan": 1, "duration": "a\"b\\\n"}]})",
         R"(invalid program JSON: invalid type: string "a\"b\\\n", expected f64 at line 1 column 48)"},
        {R"({"keyframes": null})",
         "invalid program JSON: invalid type: null, expected a sequence at line 1 column 18"},
        {R"({"keyframes": {}})",
         "invalid program JSON: invalid type: map, expected a sequence at line 1 column 15"},
        {R"({"keyframes": [5]})",
         "invalid program JSON: invalid type: integer `5`, expected struct Keyframe at line 1 "
         "column 16"},
        {R"({"keyframes": [null]})",
         "invalid program JSON: invalid type: null, expected struct Keyframe at line 1 column 19"},
        {R"({"name": 5, "keyframes": []})",
         "invalid program JSON: invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"name": ["Sweep"], "keyframes": []})",
         "invalid program JSON: invalid type: sequence, expected a string at line 1 column 10"},
        {R"("Sweep")",
         R"(invalid program JSON: invalid type: string "Sweep", expected struct Program at line 1 column 7)"},
        {"1.5",
         "invalid program JSON: invalid type: floating point `1.5`, expected struct "
         "Program at line 1 column 3"},
        {"null",
         "invalid program JSON: invalid type: null, expected struct Program at line 1 column 4"},
    });
}

// Only a JSON integer from 0 to 4294967295 reads as a version. A fraction or exponent makes the
// value floating point, even in 1.0 and 1e0, and so does -0. A literal beyond 64-bit integers is
// read as a double and printed as 18446744073709552000.
TEST(ProgramReader, VersionIsAPlainNonNegativeIntegerOf32Bits) {
    expect_refused({
        {R"({"version": 1.0, "keyframes": []})",
         "invalid program JSON: invalid type: floating point `1`, expected u32 at line 1 column "
         "15"},
        {R"({"version": 1e0, "keyframes": []})",
         "invalid program JSON: invalid type: floating point `1`, expected u32 at line 1 column "
         "15"},
        {R"({"version": -0, "keyframes": []})",
         "invalid program JSON: invalid type: floating point `-0`, expected u32 at line 1 column "
         "14"},
        {R"({"version": -1, "keyframes": []})",
         "invalid program JSON: invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"version": 4294967296, "keyframes": []})",
         "invalid program JSON: invalid value: integer `4294967296`, expected u32 at line 1 "
         "column 22"},
        {R"({"version": 18446744073709551616, "keyframes": []})",
         "invalid program JSON: invalid type: floating point `18446744073709552000`, expected "
         "u32 at line 1 column 32"},
        {R"({"version": null, "keyframes": []})",
         "invalid program JSON: invalid type: null, expected u32 at line 1 column 16"},
        {R"({"version": "1", "keyframes": []})",
         R"(invalid program JSON: invalid type: string "1", expected u32 at line 1 column 15)"},
        // The largest version reads; validation then refuses it.
        {R"({"version": 4294967295, "keyframes": []})",
         "program version 4294967295 isn't supported (expected 1)"},
    });
}

// A literal past the double range fails during the read rather than becoming infinity. The column
// is its last digit: 1e400 spans columns 24 to 28.
TEST(ProgramReader, NumbersTooLargeForADoubleAreRefusedNotTakenAsInfinity) {
    expect_refused({
        {R"({"keyframes": [{"pan": 1e400, "duration": 1}]})",
         "invalid program JSON: number out of range at line 1 column 28"},
        {R"({"keyframes": [{"pan": 1, "duration": 1, "hold": -1e999}]})",
         "invalid program JSON: number out of range at line 1 column 55"},
    });
}

// A program may also be the array [version, name, keyframes], and a keyframe the array [pan, tilt,
// roll, duration] with an optional fifth element, hold. Any other length is refused with the count
// found, at the array's closing bracket. An array keyframe whose three axes are null passes the
// reader and is refused by validation.
TEST(ProgramReader, ArrayFormsNeedTheirElements) {
    expect_refused({
        {R"([1, "x"])",
         "invalid program JSON: invalid length 2, expected struct Program with 3 elements at line "
         "1 column 8"},
        {"[]",
         "invalid program JSON: invalid length 0, expected struct Program with 3 elements at line "
         "1 column 2"},
        {R"([1, null, [], {"a": [1]}])",
         "invalid program JSON: invalid length 4, expected struct Program with 3 elements at line "
         "1 column 25"},
        {"[1, null, [[1, 2, 3]]]",
         "invalid program JSON: invalid length 3, expected struct Keyframe with 5 elements at line "
         "1 column 20"},
        {"[1, null, [[1, 2, 3, 4, 5, [6]]]]",
         "invalid program JSON: invalid length 6, expected struct Keyframe with 5 elements at line "
         "1 column 31"},
        {"[null, null, []]",
         "invalid program JSON: invalid type: null, expected u32 at line 1 column 5"},
        {R"([1, null, [[1, 2, 3, null]]])",
         "invalid program JSON: invalid type: null, expected f64 at line 1 column 25"},
        {R"({"keyframes": [[null, null, null, 1]]})",
         "keyframe 1: sets no axis (give pan, tilt or roll)"},
    });
}

// The grammar is strict JSON. Trailing commas, comments, unquoted keys, a leading +, NaN, a number
// ending in a dot, raw control characters in strings and a lone surrogate escape are all refused.
// An empty text reports column 0, since no character was read.
TEST(ProgramReader, SyntaxFaults) {
    expect_refused({
        {"", "invalid program JSON: EOF while parsing a value at line 1 column 0"},
        {" \n\t", "invalid program JSON: EOF while parsing a value at line 2 column 1"},
        {R"({"keyframes": [)",
         "invalid program JSON: EOF while parsing a value at line 1 column 15"},
        {R"({"keyframes": [{"pan": 1, "duration": 1})",
         "invalid program JSON: EOF while parsing a list at line 1 column 40"},
        {R"({"keyframes": [])",
         "invalid program JSON: EOF while parsing an object at line 1 column 16"},
        {R"({"name": "Swe)",
         "invalid program JSON: EOF while parsing a string at line 1 column 13"},
        {R"({"keyframes": [{"pan": 1, "duration": 1}]} x)",
         "invalid program JSON: trailing characters at line 1 column 44"},
        {R"({"keyframes": [{"pan": 1, "duration": 1}]}})",
         "invalid program JSON: trailing characters at line 1 column 43"},
        {R"({"keyframes": [{"pan": 1, "duration": 1},]})",
         "invalid program JSON: trailing comma at line 1 column 42"},
        {R"({"keyframes": [{"pan": 1, "duration": 1,}]})",
         "invalid program JSON: trailing comma at line 1 column 41"},
        {R"({"keyframes" []})", "invalid program JSON: expected `:` at line 1 column 14"},
        {R"({"keyframes": [] "name": "x"})",
         "invalid program JSON: expected `,` or `}` at line 1 column 23"},
        {R"({"keyframes": [{"pan": 1, "duration": 1} {"pan": 2}]})",
         "invalid program JSON: expected `,` or `]` at line 1 column 42"},
        {R"({"keyframes": [}])", "invalid program JSON: expected value at line 1 column 16"},
        {R"({keyframes: []})", "invalid program JSON: key must be a string at line 1 column 2"},
        {R"({"keyframes": [{"pan": tru, "duration": 1}]})",
         "invalid program JSON: invalid literal at line 1 column 27"},
        {R"({"keyframes": [{"pan": 1., "duration": 1}]})",
         "invalid program JSON: invalid number at line 1 column 26"},
        {R"({"keyframes": [{"pan": +1, "duration": 1}]})",
         "invalid program JSON: expected value at line 1 column 24"},
        {R"({"keyframes": [{"pan": NaN, "duration": 1}]})",
         "invalid program JSON: expected value at line 1 column 24"},
        {R"({"name": "\x"})", "invalid program JSON: invalid escape at line 1 column 12"},
        {"{\"name\": \"a\tb\"}",
         "invalid program JSON: control character (\\u0000-\\u001F) found while parsing a string "
         "at line 1 column 12"},
        {R"({"name": "\ud800"})",
         "invalid program JSON: invalid unicode code point at line 1 column 17"},
        // A byte-order mark is not whitespace.
        {"\xEF\xBB\xBF{}", "invalid program JSON: expected value at line 1 column 1"},
        {"// comment\n{}", "invalid program JSON: expected value at line 1 column 1"},
    });
}

TEST(ProgramReader, PositionsCountLinesAndCharacters) {
    expect_refused({
        {"{\n  \"keyframes\": [\n    {\"pan\": \"x\", \"duration\": 1}\n  ]\n}",
         R"(invalid program JSON: invalid type: string "x", expected f64 at line 3 column 15)"},
        // Columns count characters, not bytes.
        {R"({"name": "ééé", "x": 1})",
         "invalid program JSON: unknown field `x`, expected one of `version`, `name`, "
         "`keyframes` at line 1 column 19"},
        // A number's position is its last digit, also when the text ends right after it.
        {R"({"version": 5000000000})",
         "invalid program JSON: invalid value: integer `5000000000`, expected u32 at line 1 "
         "column 22"},
        {"1",
         "invalid program JSON: invalid type: integer `1`, expected struct Program at line 1 "
         "column 1"},
        {"\r\n\r\n  -7 ",
         "invalid program JSON: invalid type: integer `-7`, expected struct "
         "Program at line 3 column 4"},
        // "01" is the number 0 followed by a stray 1.
        {R"({"name": 01})",
         "invalid program JSON: invalid type: integer `0`, expected a string at line 1 column 10"},
    });
}

// Validation runs only after a successful read and reports only the first failure. It checks the
// version first, even before an empty keyframe list. It then takes the keyframes one by one, each
// fully before the next, numbered from 1. Within a keyframe the order is: some axis set, then each
// axis within ±3276.7, then duration from 0.1 to 25.5, then hold from 0 to 3600.
TEST(ProgramValidation, FirstFailureWinsInTheOrderOfTheChecks) {
    expect_refused({
        {R"({"keyframes": []})", "the program has no keyframes"},
        {R"({"version": 2, "keyframes": []})", "program version 2 isn't supported (expected 1)"},
        {R"({"version": 0, "keyframes": [{"pan": 1, "duration": 1}]})",
         "program version 0 isn't supported (expected 1)"},
        {"[2, null, []]", "program version 2 isn't supported (expected 1)"},
        {R"({"keyframes": [{"duration": 1}]})",
         "keyframe 1: sets no axis (give pan, tilt or roll)"},
        {R"({"keyframes": [{"pan": null, "duration": 1}]})",
         "keyframe 1: sets no axis (give pan, tilt or roll)"},
        {R"({"keyframes": [{"duration": 99, "hold": -1}]})",
         "keyframe 1: sets no axis (give pan, tilt or roll)"},
        {R"({"keyframes": [{"pan": 3276.8, "duration": 1}]})",
         "keyframe 1: pan 3276.8 degrees is out of range (\u00b13276.7)"},
        {R"({"keyframes": [{"pan": 10, "roll": -4000, "duration": 99}]})",
         "keyframe 1: roll -4000 degrees is out of range (\u00b13276.7)"},
        {R"({"keyframes": [{"tilt": 5, "duration": 0.09}]})",
         "keyframe 1: a move takes 0.1 to 25.5 seconds, not 0.09"},
        {R"({"keyframes": [{"tilt": 5, "duration": 25.6, "hold": 4000}]})",
         "keyframe 1: a move takes 0.1 to 25.5 seconds, not 25.6"},
        {R"({"keyframes": [{"tilt": 5, "duration": 0}]})",
         "keyframe 1: a move takes 0.1 to 25.5 seconds, not 0"},
        {R"({"keyframes": [{"tilt": 5, "duration": 1, "hold": 3600.5}]})",
         "keyframe 1: hold is 0 to 3600 seconds, not 3600.5"},
        {R"({"keyframes": [{"tilt": 5, "duration": 1, "hold": -1}]})",
         "keyframe 1: hold is 0 to 3600 seconds, not -1"},
        {R"({"keyframes": [{"pan": 1, "duration": 1}, {"pan": 2, "duration": 2},
                           {"pan": 3, "duration": 3, "hold": 4000}]})",
         "keyframe 3: hold is 0 to 3600 seconds, not 4000"},
        {R"({"keyframes": [{"pan": 1, "duration": 1}, {"duration": 2}, {"pan": 3, "duration": 0}]})",
         "keyframe 2: sets no axis (give pan, tilt or roll)"},
    });
}

// Read failures start with "can't read" and the path, and end with the system's text for the
// error; a directory fails too.
TEST(ProgramLoad, ReadFailuresNameThePath) {
    testing_support::TempDir dir;
    const std::string missing = dir.file("missing.json");
    auto a = Program::load(missing);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "can't read " + missing + ": No such file or directory");

    auto b = Program::load(dir.path());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "can't read " + dir.path() + ": Is a directory");

    // The é here is a single Latin-1 byte. It is refused as a read failure, not as a JSON fault.
    const std::string latin1 =
        dir.write("latin1.json", "{\"name\": \"caf\xE9\", \"keyframes\": []}");
    auto c = Program::load(latin1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "can't read " + latin1 + ": the file is not valid UTF-8 text");
}

TEST(ProgramLoad, AFileTooLargeForAProgramIsNotReadToTheEnd) {
    testing_support::TempDir dir;
    const std::string path = dir.file("huge.json");
    {
        std::ofstream f(path, std::ios::binary);
        const std::string spaces(1 << 20, ' ');
        // The loop runs kLargestProgramFile >> 20 plus one times, one MiB each: 17 MiB against the
        // 16 MiB named in the message. Spaces are valid whitespace, so the size is the only fault.
        for (std::size_t i = 0; i <= zarvo::kLargestProgramFile >> 20; ++i) f << spaces;
    }
    auto p = Program::load(path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "can't read " + path + ": the file is larger than 16 MiB");
}

TEST(ProgramLoad, TheSweepProgram) {
    testing_support::TempDir dir;
    auto p = Program::load(dir.write("sweep.json", R"({
        "version": 1,
        "name": "Sweep",
        "keyframes": [
            {"pan": -90, "tilt": 10, "duration": 5},
            {"pan": 90, "duration": 10, "hold": 2}
        ]
    })"));
    ASSERT_TRUE(p) << p.error().text();
    // The first keyframe's absent hold reads as 0; the second keyframe's tilt stays unset.
    const Program expected{
        .version = 1,
        .name = "Sweep",
        .keyframes = {{.pan = -90, .tilt = 10, .duration = 5, .hold = 0},
                      {.pan = 90, .duration = 10, .hold = 2}},
    };
    EXPECT_EQ(*p, expected);
    // The total adds each duration and hold: 5 + 0 + 10 + 2 = 17.
    EXPECT_EQ(p->total_seconds(), 17);
}

TEST(ProgramReader, DefaultsNullsNumberFormsAndLimitsThatPass) {
    struct Accepted {
        const char* text;
        Program program;
    };
    // 2.0, 2e0 and 0.2E1 all read as the same double, 2, and fields may come in any order. An
    // integer -0 is accepted for f64 fields, though the version refuses it.
    const std::vector<Accepted> cases = {
        // No version reads as 1, no hold as 0, a null axis is not set, a null name is no name.
        {R"({"name": null, "keyframes": [{"pan": null, "tilt": 2, "duration": 1}]})",
         {.version = 1, .keyframes = {{.tilt = 2, .duration = 1}}}},
        {R"({"keyframes": [{"roll": 2.0, "duration": 2e0, "hold": 0.2E1}], "name": ""})",
         {.version = 1, .name = "", .keyframes = {{.roll = 2, .duration = 2, .hold = 2}}}},
        // The limits themselves pass, and so does a hold of negative zero.
        {R"({"keyframes": [{"pan": -3276.7, "duration": 0.1, "hold": 3600},
                           {"tilt": 3276.7, "duration": 25.5, "hold": -0.0},
                           {"roll": -0, "duration": 1, "hold": -0}]})",
         {.version = 1,
          .keyframes = {{.pan = -3276.7, .duration = 0.1, .hold = 3600},
                        {.tilt = 3276.7, .duration = 25.5, .hold = -0.0},
                        {.roll = -0.0, .duration = 1, .hold = -0.0}}}},
        // The array forms, with and without the hold.
        {R"([1, "Arrays", [[10, null, null, 2], [null, 5, -3, 1.5, 2]]])",
         {.version = 1,
          .name = "Arrays",
          .keyframes = {{.pan = 10, .duration = 2},
                        {.tilt = 5, .roll = -3, .duration = 1.5, .hold = 2}}}},
        {R"({"keyframes": [[1, 2, 3, 4]], "version": 1})",
         {.version = 1, .keyframes = {{.pan = 1, .tilt = 2, .roll = 3, .duration = 4}}}},
        // Any of the four whitespace characters around any token.
        {"\r\n\t {\t\"keyframes\"\r:\n[ {\"pan\" : 1 , \"duration\":1 } ] }\n\n ",
         {.version = 1, .keyframes = {{.pan = 1, .duration = 1}}}},
        // Escapes in the name are decoded.
        {R"({"name": "a\"b\u00e9\n", "keyframes": [{"pan": 1, "duration": 1}]})",
         {.version = 1, .name = "a\"b\u00e9\n", .keyframes = {{.pan = 1, .duration = 1}}}},
    };
    for (const auto& c : cases) {
        auto p = Program::from_json(c.text);
        // The error is printed only if the parse failed; the text is shown either way.
        ASSERT_TRUE(p) << c.text << "\n" << p.error().text();
        EXPECT_EQ(*p, c.program) << c.text;
    }
    // Negative zero keeps its sign (equality above does not see it).
    auto p = Program::from_json(R"({"keyframes": [{"pan": 1, "duration": 1, "hold": -0.0}]})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::signbit(p->keyframes[0].hold));
}

// total_seconds adds each keyframe's duration and hold, unrounded. 0.1 + 0.2 gives
// 0.30000000000000004, and adding 2.25 lands near 2.55 but not on it, hence the approximate
// comparison.
TEST(ProgramTotal, SumsDurationAndHoldUnrounded) {
    Program p{
        .keyframes = {{.pan = 1, .duration = 0.1, .hold = 0.2}, {.pan = 2, .duration = 2.25}}};
    EXPECT_DOUBLE_EQ(p.total_seconds(), 2.55);
    // The exact expression pins the grouping: the sum starts from -0.0 and adds duration + hold
    // per keyframe, in order.
    EXPECT_EQ(p.total_seconds(), -0.0 + (0.1 + 0.2) + (2.25 + 0.0));
    const Program none{};
    EXPECT_EQ(none.total_seconds(), 0.0);
    // With no keyframes the sum stays at its starting -0.0, and the sign check sees this where
    // equality with 0.0 cannot.
    EXPECT_TRUE(std::signbit(none.total_seconds()));
}

TEST(ProgramValidation, ValidateRefusesAProgramBuiltInMemory) {
    // The player validates again what it is given; values no file can carry are refused too.
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and infinity cannot come from a file, because the reader refuses NaN and out-of-range
    // literals. So these cases call validate directly. NaN prints as NaN and infinity as inf.
    const std::vector<std::pair<Keyframe, std::string>> cases = {
        {{.pan = std::nan(""), .duration = 1},
         "keyframe 1: pan NaN degrees is out of range (\u00b13276.7)"},
        {{.pan = 1, .duration = inf}, "keyframe 1: a move takes 0.1 to 25.5 seconds, not inf"},
        {{.pan = 1, .duration = 1, .hold = std::nan("")},
         "keyframe 1: hold is 0 to 3600 seconds, not NaN"},
        {{.pan = 1, .duration = 1, .hold = inf}, "keyframe 1: hold is 0 to 3600 seconds, not inf"},
    };
    for (const auto& [keyframe, message] : cases) {
        // The default version passes, or the version check, which runs first, would report instead
        // of the keyframe.
        const Program p{.keyframes = {keyframe}};
        auto ok = p.validate();
        ASSERT_FALSE(ok) << message;
        // validate's error is the bare reason; load is what puts "PATH: " in front.
        EXPECT_EQ(ok.error(), message);
    }
}

// Every file of the public JSON parser test suite: no crash, and every text that is not JSON
// is refused as such.
TEST(ProgramReader, JsonParserTestSuite) {
    // TEST_DATA_DIR comes from the build; the directory holds the suite's y_, n_ and i_ files.
    const std::filesystem::path dir =
        std::filesystem::path(TEST_DATA_DIR) / "json-test-suite" / "test_parsing";
    std::size_t files = 0, refused_as_json = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string text = testing_support::read_file(entry.path().string());
        ++files;
        auto from_text = Program::from_json(text);
        // Every file goes through both the in-memory reader and load, and neither may accept it.
        auto loaded = Program::load(entry.path());
        // None of the files is a keyframe program.
        EXPECT_FALSE(from_text) << name;
        EXPECT_FALSE(loaded) << name;
        // An accepted file has already been reported as a failure; its error is not read.
        if (from_text) continue;
        // Files named n_ are texts a JSON parser must reject. Their refusal must be a JSON fault
        // with a position, not a later validation message.
        if (name.starts_with("n_")) {
            ++refused_as_json;
            EXPECT_THAT(from_text.error().text(), StartsWith("invalid program JSON: ")) << name;
            EXPECT_THAT(from_text.error().text(), MatchesRegex(".* at line [0-9]+ column [0-9]+"))
                << name;
        }
    }
    // Lower bounds keep an empty or wrong directory from letting the test pass with nothing
    // checked.
    EXPECT_GT(files, 300u);
    EXPECT_GT(refused_as_json, 150u);
}

// Only the set axes are listed, in the order pan, tilt, roll, with one decimal and no trailing .0.
// -12.25 gives -12.3, -0.04 gives 0 rather than -0, and 0.05 gives 0.1.
TEST(TargetText, SetAxesInOrderWithOneDecimal) {
    const std::vector<std::tuple<std::optional<double>, std::optional<double>,
                                 std::optional<double>, std::string>>
        rows = {
            {30, std::nullopt, -12.25, "pan 30, roll -12.3"},
            {std::nullopt, 10, std::nullopt, "tilt 10"},
            {1, 2.5, -3, "pan 1, tilt 2.5, roll -3"},
            {-0.04, std::nullopt, std::nullopt, "pan 0"},
            {std::nullopt, std::nullopt, 0.05, "roll 0.1"},
        };
    for (const auto& [pan, tilt, roll, text] : rows)
        EXPECT_EQ(vizizaru::target_text(pan, tilt, roll), text);
}

}  // namespace
