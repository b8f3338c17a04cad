#pragma once
// What a session line from the network may run, read from the command registry's marks: no
// command or option marked as the local user's only (running a shell command, writing a file,
// needing a terminal, leaving the session), and programs only by their name in the server's
// programs folder. A line that passes comes back with each program name replaced by its path
// in that folder, and says whether it moves the gimbal (only the pilot's may).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zarvo/expected.hpp"

namespace vizizaru::serve {

struct NetworkLine {
    std::vector<std::string> words;
    bool moves_gimbal = false;
    bool needs_link = false;
};

// `words` is a line split into words, not empty. `programs` is the programs folder, if any.
zarvo::expected<NetworkLine, std::string> check_network_line(
    std::vector<std::string> words, const std::optional<std::filesystem::path>& programs);

// The path of the program called `name` in the programs folder `programs`, or why there is
// none: a name with a path in it, or no such file.
zarvo::expected<std::filesystem::path, std::string> program_in(
    const std::filesystem::path& programs, std::string_view name);

// Whether `name` can only be a file directly inside a folder: not empty, no '/', not "." or
// "..", no control characters.
bool plain_file_name(std::string_view name);

}  // namespace vizizaru::serve
