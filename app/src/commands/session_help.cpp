/*
 * Builds the shell's help text from the command registry. `synopsis` writes a command's name
 * followed by each option, bare when required and in brackets otherwise. `entry` puts the name and
 * alias in place of the name and sets the summary in a fixed column. `session_help` lists every
 * command a session runs, then the global options.
 */
#include "commands/session_help.hpp"

#include <fmt/format.h>

namespace vizizaru::commands {
namespace {

// The column where the descriptions start; a longer synopsis puts its description on the next
// line, in that column.
constexpr std::size_t kSynopsisWidth = 33;

// The synopsis starts with the command's name, so replacing its first name.size() characters adds
// the alias: "quit …" becomes "quit, exit …".
std::string entry(const CommandSpec& command) {
    std::string name(command.name);
    if (!command.alias.empty()) name += fmt::format(", {}", command.alias);
    std::string text = synopsis(command);
    text.replace(0, command.name.size(), name);
    // A synopsis of up to 32 characters is padded to column 33 with the summary after it. A longer
    // one puts the summary on the next line, padded from an empty string to the same column.
    if (text.size() < kSynopsisWidth)
        return fmt::format("  {:<{}}{}", text, kSynopsisWidth, command.shell_summary());
    return fmt::format("  {}\n  {:<{}}{}", text, "", kSynopsisWidth, command.shell_summary());
}

}  // namespace

std::string synopsis(const CommandSpec& command) {
    std::string text(command.name);
    for (const OptionSpec& option : command.options) {
        std::string word(option.name);
        // A positional argument's name is already its value name and a flag takes none, so only
        // other options get one, as in "--seconds SECONDS".
        if (!option.positional() && !option.flag()) word += fmt::format(" {}", option.value_name);
        text += option.required ? fmt::format(" {}", word) : fmt::format(" [{}]", word);
    }
    return text;
}

std::string session_help() {
    std::string text = "Commands (one a line; quote words as in a shell, # starts a comment):\n";
    for (const CommandSpec& command : all())
        if (command.in_session()) text += entry(command) + "\n";
    std::string globals;
    for (const OptionSpec& option : global_options()) {
        if (!globals.empty()) globals += ", ";
        // The short name is shown where there is one ("-v"), else the long one.
        globals += option.short_name.empty() ? option.name : option.short_name;
    }
    text += fmt::format("Global options ({}) go before `shell`.", globals);
    return text;
}

std::string session_help(const CommandSpec& command) {
    return entry(command);
}

}  // namespace vizizaru::commands
