#pragma once
// How the session answers a line: how the line ended, the messages of a line that fails, and
// the done line that ends every line's replies in JSON.

#include <string>
#include <string_view>

#include "output.hpp"
#include "session/line_queue.hpp"
#include "zarvo/error.hpp"

namespace vizizaru::session {

// How one line ended.
struct LineResult {
    bool ok = true;
    bool quit = false;
    std::string error;  // the message for the done line
};

// A line the session could not make sense of: "error: MESSAGE" and a pointer to `help` (with
// --json only the done line carries the message).
LineResult usage_error(output::ReplySink& replies, bool json, std::string message);

// A command that failed: "vizizaru: MESSAGE" (with --json only the done line carries it).
LineResult failure(output::ReplySink& replies, bool json, const zarvo::Error& error);

// Help text; with --json one object {"help":…}, so that every line of output stays JSON.
void write_help(output::ReplySink& replies, bool json, const std::string& text);

// {"done":NAME,"line":N,"ok":…} (and "error" when it failed), with --json only.
void report_done(output::ReplySink& replies, bool json, const Line& line, const std::string& name,
                 const LineResult& result);

// The line's command: its first word, also when the line cannot be split into words.
std::string command_name(const Line& line);

// A command whose line the command line's parser reads (its checks, its help) and whose work
// runs on the gimbal.
bool is_gimbal_command(std::string_view word);

std::string without_last_newline(std::string text);

}  // namespace vizizaru::session
