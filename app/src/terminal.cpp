#include "terminal.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vizizaru {
namespace {

// The settings to put back. Written before `saved_valid` is set and never while it is set, so
// the restorer on another thread (or in a signal's path) reads a whole value.
termios saved_settings{};
std::atomic<bool> saved_valid{false};

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

void write_all(int fd, const char* text, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that has gone away: nothing more to do
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool interactive_terminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

TerminalSize terminal_size() {
    TerminalSize size;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        size.rows = ws.ws_row;
        size.columns = ws.ws_col;
    }
    return size;
}

std::optional<RawTerminal> RawTerminal::enter() {
    if (saved_valid.load()) return std::nullopt;  // one at a time
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return std::nullopt;
    // A second signal ends the process at once through quick_exit: no destructor runs then.
    static std::once_flag registered;
    std::call_once(registered, [] { std::at_quick_exit(restore_terminal_now); });
    saved_settings = settings;
    termios raw = settings;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved_valid.store(true);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        saved_valid.store(false);
        return std::nullopt;
    }
    write_all(STDOUT_FILENO, kHideCursor, sizeof kHideCursor - 1);
    RawTerminal terminal;
    terminal.active_ = true;
    return terminal;
}

RawTerminal::~RawTerminal() {
    restore();
}

void RawTerminal::restore() {
    if (!active_) return;
    active_ = false;
    restore_terminal_now();
}

void restore_terminal_now() noexcept {
    if (!saved_valid.exchange(false)) return;
    // TCSANOW: draining output could wait on a terminal that no longer reads.
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    write_all(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
}

}  // namespace vizizaru
