#pragma once
// `help` as a line of a session: the list of the session's commands, or one command's options.

#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "session/replies.hpp"

namespace vizizaru::session {

// The line's result when `words` is a `help` line; nothing for any other line.
std::optional<LineResult> help_command(const std::vector<std::string>& words,
                                       output::ReplySink& replies, bool json);

}  // namespace vizizaru::session
