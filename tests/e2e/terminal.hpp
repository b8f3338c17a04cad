#pragma once
// vizizaru run on a terminal as a person runs it: in a tmux pane of its own (a private tmux server
// for each terminal), driven with send-keys and read with capture-pane. After the command the
// pane shows its exit status and whether the terminal was left in its usual (cooked) mode.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace e2e {

class Terminal {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Runs vizizaru with `args` and `env` added, in `dir`, in a pane of `columns` x `rows`.
    Terminal(const testing_support::TempDir& dir, const std::vector<std::string>& args,
             const Env& env = {}, int columns = 160, int rows = 40);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Whether tmux is there to run terminals at all.
    static bool available();

    // Keys by tmux's names ("Right", "Enter", "C-c", "Escape", "q"), in one write.
    void keys(const std::vector<std::string>& names);
    // Text typed literally.
    void type(const std::string& text);
    // A command line as a person enters it: typed, then Enter.
    void enter(const std::string& line);

    std::string screen();
    // The screen from the first line that holds `text` on (nothing without it).
    std::string screen_from(const std::string& text);
    // The last line of the screen that is not blank.
    std::string last_line();

    // Polls the screen until `ready` holds on it (generous limits, for a loaded machine); the
    // screen then, or nothing, the last screen seen being kept for the failure message.
    std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& ready,
                                        std::chrono::seconds limit = std::chrono::seconds(30));
    // Until the screen shows `text` at least `times` times.
    std::optional<std::string> wait_for(const std::string& text, int times = 1);

    // The exit status once the command has ended (nothing if it did not within the limit).
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(30));
    // The terminal after the command: canonical input, echo and signal keys back on.
    bool terminal_restored();
    // The process id of the command.
    std::optional<int> command_pid();

    // The screen last seen by a wait that timed out.
    const std::string& last_screen() const { return last_; }

    static int count(const std::string& haystack, const std::string& needle);

  private:
    testing_support::RunResult tmux(std::vector<std::string> args);

    std::string socket_;
    std::string last_;
};

}  // namespace e2e
