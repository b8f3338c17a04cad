#pragma once
// Keyframe programs: the JSON file the gimbal's companion app opens and saves, read, checked
// and held in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/error.hpp"
#include "zarvo/expected.hpp"

namespace zarvo {

// One step of a program: absolute target angles in degrees (an absent axis is left alone),
// reached over `duration` seconds and then held for `hold` seconds.
struct Keyframe {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> roll;
    double duration = 0;
    double hold = 0;

    // First failure wins: no axis, an angle out of range, the move time, the hold time.
    expected<void, std::string> check() const;

    bool operator==(const Keyframe&) const = default;
};

// A keyframe program. One returned by `load` or `from_json` has passed `validate`.
struct Program {
    std::uint32_t version = 1;
    std::optional<std::string> name;
    std::vector<Keyframe> keyframes;

    // Reads the file at `path` and parses it: "can't read {path}: {why}" when the file cannot
    // be read or is not UTF-8 text, "{path}: {message of from_json}" otherwise.
    // It blocks on a file that keeps its reader waiting (a FIFO without a writer): a run
    // reads with read_program (zarvo/program_file.hpp) instead.
    static expected<Program, ProgramError> load(const std::filesystem::path& path);

    // Parses and validates program text. A fault of the text gives
    // "invalid program JSON: {what} at line {L} column {C}"; a program that reads well but
    // breaks a rule gives the validation message unchanged.
    static expected<Program, ProgramError> from_json(std::string_view text);

    // First failure wins: the version, an empty program, then the keyframes in order.
    expected<void, std::string> validate() const;

    // The sum of duration + hold over the keyframes, unrounded (-0 for none).
    double total_seconds() const;

    bool operator==(const Program&) const = default;
};

// The largest hold of a keyframe, in seconds.
inline constexpr double kLongestHold = 3600;

// The largest program file `load` reads; anything bigger is not a program a person wrote.
inline constexpr std::size_t kLargestProgramFile = 16u << 20;

}  // namespace zarvo
