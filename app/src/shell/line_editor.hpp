#pragma once
// The session on a terminal: a prompt on standard error, line editing, history kept across
// sessions and Tab completion, through libedit (BSD-licensed; GNU readline is GPL-3, which
// this MIT-licensed program does not take on).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/reader.hpp"

namespace vizizaru::shell {

class TerminalSource : public Source {
  public:
    // Clears the line being edited and prompts again (Ctrl-C at the prompt). Any thread.
    virtual void interrupt_prompt() = 0;
};

// Reads standard input, a terminal, through the line editor. It prompts only once the session
// is idle, so the prompt follows the last command's output; while a command runs, the lines
// typed are read as the terminal hands them over, so that `stop` (or Ctrl-C) ends it at once.
// None when the line editor's library cannot be loaded (editline() says why).
std::unique_ptr<TerminalSource> terminal_source();

// $XDG_STATE_HOME/vizizaru/history, or ~/.local/state/vizizaru/history; nothing without either.
std::optional<std::filesystem::path> history_path();

}  // namespace vizizaru::shell
