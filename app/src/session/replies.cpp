/*
 * Builds the replies and results shared by the session's commands. In text mode errors go to the
 * error stream and no done line is written. In JSON mode errors reach the client only through the
 * error field of the done line that report_done() writes.
 */
#include "session/replies.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"

namespace vizizaru::session {
namespace {

// Gives the first word separated by spaces or tabs, or empty for a blank text: "  move 10" gives
// "move".
std::string first_token(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_first_of(" \t", start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

LineResult usage_error(output::ReplySink& replies, bool json, std::string message) {
    if (!json) replies.err(fmt::format("error: {}\n\nFor more information, try 'help'.", message));
    return LineResult{false, false, std::move(message)};
}

LineResult failure(output::ReplySink& replies, bool json, const zarvo::Error& error) {
    if (!json) replies.err("vizizaru: " + error.display());
    return LineResult{false, false, error.display()};
}

void write_help(output::ReplySink& replies, bool json, const std::string& text) {
    if (json)
        replies.json_line(nlohmann::json{{"help", text}});
    else
        replies.out(text);
}

void report_done(output::ReplySink& replies, bool json, const Line& line, const std::string& name,
                 const LineResult& result) {
    if (!json) return;
    nlohmann::json done{{"done", name}, {"line", line.number}, {"ok", result.ok}};
    if (!result.ok) done["error"] = result.error;
    replies.json_line(done);
}

std::string command_name(const Line& line) {
    // Uses the split words when there are any, and otherwise the raw text, as when splitting
    // failed or the line was too long.
    if (line.words && !line.words->empty()) return line.words->front();
    return first_token(line.text);
}

bool is_gimbal_command(std::string_view word) {
    const auto* command = commands::find(word);
    // A gimbal command must be registered, usable in a session, and have a build function.
    return command && command->in_session() && command->build;
}

std::string without_last_newline(std::string text) {
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

}  // namespace vizizaru::session
