/*
 * Answers a session's `help` line. With no argument it writes the session's list of commands. With
 * the name of a one-shot gimbal command it writes that command's own option help, and with the
 * name of a session command it writes that command's entry. Any other argument, or more than one,
 * is a usage error. A line that does not start with `help` gives nothing, so the caller goes on to
 * its other commands.
 */
#include "session/help.hpp"

#include <sstream>

#include <fmt/format.h>

#include "cli.hpp"
#include "commands/registry.hpp"
#include "commands/session_help.hpp"

namespace vizizaru::session {

std::optional<LineResult> help_command(const std::vector<std::string>& words,
                                       output::ReplySink& replies, bool json) {
    if (words.empty() || words.front() != "help") return std::nullopt;
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (rest.empty()) {
        write_help(replies, json, commands::session_help());
        return LineResult{};
    }
    if (rest.size() > 1) return usage_error(replies, json, "help takes at most one command");
    if (is_gimbal_command(rest[0])) {
        // The command's own parser is run with `--help`, and the help it prints into `out` is what
        // gets written; the parser's result is not used.
        std::ostringstream out, err;
        (void)parse_command_line({"vizizaru", rest[0], "--help"}, out, err);
        write_help(replies, json, without_last_newline(out.str()));
        return LineResult{};
    }
    // The session's own commands are described by their entry of the list.
    if (const auto* own = commands::find(rest[0]); own && own->in_session()) {
        write_help(replies, json, commands::session_help(*own));
        return LineResult{};
    }
    return usage_error(replies, json,
                       fmt::format("unknown command '{}'; `help` lists the commands", rest[0]));
}

}  // namespace vizizaru::session
