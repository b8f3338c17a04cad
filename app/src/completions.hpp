#pragma once
// Shell completion scripts written from the command-line definition itself, so that a new
// command or option completes without anyone editing a script.
//
// What a value completes to follows from the kind the command registry declares for it:
//   a program            keyframe program files (*.json) and directories
//   a file               any file
//   a command name       the tool's own commands
//   a shell command      commands of the system (programs on PATH)
//   anything else        nothing: the shell only shows the value name where it can

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace vizizaru {

// The shells there is a script for: "complete-bash", "complete-zsh", "complete-fish".
inline constexpr std::string_view kCompletionKinds[] = {"complete-bash", "complete-zsh",
                                                        "complete-fish"};

// The completion script of `kind` for the command line `app` defines, or nothing for an
// unknown kind. Hidden options and commands (those in no help group) are left out.
std::optional<std::string> completion_script(const CLI::App& app, std::string_view kind);

}  // namespace vizizaru
