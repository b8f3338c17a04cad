#pragma once
// The help a session gives (`help` in the shell): the commands a session runs, each with all of
// its options, read from the command registry.

#include <string>

#include "commands/registry.hpp"

namespace vizizaru::commands {

// What to type: "speed [--pan PAN] [--tilt TILT] [--roll ROLL] --seconds SECONDS".
std::string synopsis(const CommandSpec& command);

// The list of the session's commands, one a line with what it does.
std::string session_help();

// The entry of the list for one command.
std::string session_help(const CommandSpec& command);

}  // namespace vizizaru::commands
