#pragma once
// The server's programs folder as its clients see it: the programs in it with their check and
// their picture, and new programs saved into it from a recording. Names are plain file names
// inside the folder, never paths.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zarvo/expected.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/program.hpp"

namespace vizizaru::serve {

// The most files a listing reads; a folder with more is not a folder of programs a person keeps.
inline constexpr std::size_t kMostPrograms = 500;
// The most keyframes a recording holds.
inline constexpr std::size_t kMostRecorded = 1000;

struct ProgramEntry {
    std::string name;
    std::optional<std::size_t> keyframes;  // with duration, when the program checks out
    std::optional<double> duration;        // seconds
    std::optional<std::string> error;      // the checker's message otherwise
};

// The regular files of `folder` (hidden ones left out), sorted by name, each checked.
zarvo::expected<std::vector<ProgramEntry>, std::string> list_programs(
    const std::filesystem::path& folder);
nlohmann::json to_json(const std::vector<ProgramEntry>& entries);

// The SVG picture of the program called `name` in `folder`, or why there is none.
zarvo::expected<std::string, std::string> program_picture(const std::filesystem::path& folder,
                                                          std::string_view name);

// A keyframe a client records: the attitude now, as the terminal recorder adds it.
zarvo::expected<zarvo::Keyframe, std::string> recorded_keyframe(const zarvo::Attitude& at,
                                                                double seconds, double hold);
nlohmann::json to_json(const std::vector<zarvo::Keyframe>& keyframes);

// Saves `keyframes` as a program named `name` (".json" added when it has no extension) in
// `folder`; an existing file only when `overwrite`. The file name it was saved as.
zarvo::expected<std::string, std::string> save_recording(const std::filesystem::path& folder,
                                                         std::string_view name,
                                                         const std::vector<zarvo::Keyframe>& keyframes,
                                                         bool overwrite);

}  // namespace vizizaru::serve
