/*
 * Vets a session line from a network client, already split into words, against the command
 * registry before the session runs it. A command, option or positional marked refused is rejected
 * by name, and so is a command that cannot run in a session. Along the way it works out whether
 * the line moves the gimbal and needs the link, which options and positional choices may change. A
 * positional naming a program is replaced by a path checked to be a regular file in the programs
 * folder. Unknown options and extra positionals are passed through for the session's parser to
 * refuse.
 */
#include "serve/network_lines.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "commands/registry.hpp"

namespace vizizaru::serve {

using commands::Network;

// Rejects the empty name, ".", "..", any '/', control bytes below 0x20 and DEL, so that the name
// is one entry directly inside the programs folder.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

zarvo::expected<std::filesystem::path, std::string> program_in(
    const std::filesystem::path& programs, std::string_view name) {
    if (!plain_file_name(name))
        return zarvo::unexpected(fmt::format(
            "'{}' is not a program's name: give a file name from the programs folder, without "
            "a path",
            name));
    auto path = programs / std::string(name);
    std::error_code error;
    // The error_code overload does not throw, so a missing file and a failed check give the same
    // message.
    if (!std::filesystem::is_regular_file(path, error))
        return zarvo::unexpected(fmt::format("no program '{}' in the programs folder", name));
    return path;
}

zarvo::expected<NetworkLine, std::string> check_network_line(
    std::vector<std::string> words, const std::optional<std::filesystem::path>& programs) {
    NetworkLine line;
    // `words` must not be empty, since front() is read unchecked.
    const auto* command = commands::find(words.front());
    // An unknown command is the session's to report, as for any other source.
    if (!command) {
        line.words = std::move(words);
        return line;
    }
    if (command->network == Network::refused || !command->in_session())
        return zarvo::unexpected(fmt::format("{} cannot be run from the network", command->name));
    line.moves_gimbal = command->moves_gimbal;
    line.needs_link = command->needs_link;

    // Positionals are collected in the order the command declares them, and bare words are matched
    // to them one by one.
    std::vector<const commands::OptionSpec*> positionals;
    for (const auto& option : command->options)
        if (option.positional()) positionals.push_back(&option);
    std::size_t next_positional = 0;
    bool options_end = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // After "--", every word counts as a positional, even one starting with '-'.
        if (!options_end && word == "--") {
            options_end = true;
            continue;
        }
        // A lone "-" is a positional because the size must exceed 1.
        if (!options_end && word.size() > 1 && word.front() == '-') {
            // For "--pan=30" the name is "--pan" and the value is inline. For "--pan 30" the name
            // is the whole word, so a non-flag option skips "30" as its value.
            const auto name = std::string_view(word).substr(0, word.find('='));
            const auto* option = commands::find_option(*command, name);
            if (!option) continue;  // the parser's to refuse
            if (option->network == Network::refused)
                return zarvo::unexpected(
                    fmt::format("{} {} cannot be used from the network", command->name, name));
            // An option marked `stills` makes the line count as not moving the gimbal, whatever
            // the command says.
            if (option->stills) line.moves_gimbal = false;
            if (!option->flag() && name.size() == word.size()) ++i;  // its value follows
            continue;
        }
        if (next_positional >= positionals.size()) continue;  // the parser's to refuse
        const auto& positional = *positionals[next_positional++];
        if (positional.network == Network::refused)
            return zarvo::unexpected(fmt::format("{} {} cannot be given from the network",
                                                 command->name, positional.value_name));
        // A positional's chosen value overrides both the command's moves_gimbal and its
        // needs_link.
        if (const auto* choice = commands::find_choice(positional, word)) {
            line.moves_gimbal = choice->moves_gimbal;
            line.needs_link = choice->needs_link;
        }
        if (positional.network != Network::programs_folder) continue;
        if (!programs)
            return zarvo::unexpected(fmt::format(
                "{} from the network needs a programs folder on the server (serve --programs DIR)",
                command->name));
        auto path = program_in(*programs, word);
        if (!path) return zarvo::unexpected(path.error());
        // Only this word is replaced by the full path; the words after it are checked as before.
        words[i] = path->string();
    }
    line.words = std::move(words);
    return line;
}

}  // namespace vizizaru::serve
