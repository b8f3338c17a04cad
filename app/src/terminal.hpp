#pragma once
// The terminal of an interactive command: raw mode for single keys, put back on every way out.

#include <optional>

namespace vizizaru {

// Standard input and standard output are both terminals.
bool interactive_terminal();

// Rows and columns of the terminal on standard output, when it says.
struct TerminalSize {
    int rows = 24;
    int columns = 80;
};
TerminalSize terminal_size();

// Standard input in raw mode while this lives: keys arrive one by one, unechoed, and Ctrl-C,
// Ctrl-Z and Ctrl-\ arrive as bytes instead of signals; output still turns "\n" into a new
// line. The cursor is hidden. The destructor puts everything back as it was.
class RawTerminal {
  public:
    // Nothing when standard input is not a terminal or refuses the change.
    static std::optional<RawTerminal> enter();

    RawTerminal(RawTerminal&& other) noexcept : active_(other.active_) { other.active_ = false; }
    RawTerminal& operator=(RawTerminal&&) = delete;
    RawTerminal(const RawTerminal&) = delete;
    ~RawTerminal();

    // Puts the terminal back now (the destructor then does nothing).
    void restore();

  private:
    RawTerminal() = default;
    bool active_ = false;
};

// Puts back a terminal left in raw mode, from any thread; also runs at quick_exit, which is how
// a second signal ends the process at once. Async-signal-safe; does nothing when no
// RawTerminal is active.
void restore_terminal_now() noexcept;

}  // namespace vizizaru
