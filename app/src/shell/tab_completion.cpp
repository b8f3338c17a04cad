/*
 * Offers tab completions for a session line, drawn from the command registry. `completions` keeps
 * only the text before the cursor, takes the word being typed from after the last space or tab,
 * and splits the words before it with `split_words`. The first of those words picks the command,
 * and the last one decides what is offered: an option's value, the command's options, a positional
 * argument's choices, or a positional argument's values. The helpers build each pool of
 * candidates, and only candidates that start with the typed word are returned.
 */
#include "shell/tab_completion.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/registry.hpp"
#include "session/words.hpp"

namespace vizizaru::shell {
namespace {

using commands::Value;
using session::split_words;

// Names and aliases of session commands only, sorted, so the pool stays in order after prefix
// filtering.
std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const auto& command : commands::all()) {
        if (!command.in_session()) continue;
        names.emplace_back(command.name);
        if (!command.alias.empty()) names.emplace_back(command.alias);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The options a session line of `command` may carry: its own (the global ones are the
// session's, given before it starts) and --help where the command line's parser answers it.
std::vector<std::string> options_of(const commands::CommandSpec& command) {
    std::vector<std::string> names;
    for (const auto& option : command.options)
        if (!option.positional()) names.emplace_back(option.name);
    // `--help` is offered only for commands that have a `build`.
    if (command.build) names.emplace_back("--help");
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> file_names(std::string_view word) {
    // For the word "logs/ru" the folder is "logs/" and the prefix is "ru", so an entry "run.txt"
    // becomes "logs/run.txt". A word with no slash lists "." and yields bare names.
    const auto slash = word.rfind('/');
    const std::string dir =
        slash == std::string_view::npos ? "." : std::string(word.substr(0, slash + 1));
    const std::string prefix(slash == std::string_view::npos ? word : word.substr(slash + 1));
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be read, or any error while iterating, gives the matches found so far.
    // The results come in directory order, not sorted.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Hidden entries show up only when the user has typed a prefix, which may be ".".
        if (!name.starts_with(prefix) || (prefix.empty() && name.starts_with('.'))) continue;
        std::string full = slash == std::string_view::npos ? name : dir + name;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) full += '/';
        out.push_back(std::move(full));
    }
    return out;
}

// What completes a value of this kind: nothing for numbers and free text.
std::vector<std::string> values_of(Value value, std::string_view word) {
    switch (value) {
        case Value::file:
        case Value::folder:
        case Value::program:
            return file_names(word);
        case Value::command_name:
            return command_names();
        default:
            return {};
    }
}

// The positional argument the word after `earlier` fills, if the command has one.
const commands::OptionSpec* positional_of(const commands::CommandSpec& command) {
    for (const auto& option : command.options)
        if (option.positional()) return &option;
    return nullptr;
}

}  // namespace

std::vector<std::string> completions(std::string_view line, std::size_t cursor) {
    // Clamping the cursor to the line's length keeps `substr` in range.
    const std::string_view before = line.substr(0, std::min(cursor, line.size()));
    const auto start = before.find_last_of(" \t");
    const std::string word(start == std::string_view::npos ? before : before.substr(start + 1));
    std::vector<std::string> earlier;
    if (start != std::string_view::npos) {
        auto words = split_words(before.substr(0, start));
        // If the earlier words fail to split, `earlier` stays empty and command names are offered.
        if (words) earlier = *words;
    }
    std::vector<std::string> pool;
    if (earlier.empty()) {
        pool = command_names();
    } else if (const auto* command = commands::find(earlier.front());
               command && command->in_session()) {
        // The value of an option is completed only when that option is the last word before the
        // one being typed. The command word itself is never looked up as an option.
        const auto* option =
            earlier.size() > 1 ? commands::find_option(*command, earlier.back()) : nullptr;
        if (option && !option->flag()) {
            pool = values_of(option->value, word);
        } else if (word.starts_with('-')) {
            pool = options_of(*command);
        } else if (const auto* positional = positional_of(*command);
                   positional && earlier.size() == 1 && !positional->choices.empty()) {
            for (const auto& choice : positional->choices) pool.emplace_back(choice.word);
        } else if (positional && positional->choices.empty()) {
            pool = values_of(positional->value, word);
        }
    }
    std::vector<std::string> out;
    for (auto& p : pool)
        if (p.starts_with(word)) out.push_back(p);
    return out;
}

}  // namespace vizizaru::shell
