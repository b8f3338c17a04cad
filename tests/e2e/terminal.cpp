/*
 * Starts the vizizaru binary under a shell wrapper in a detached tmux session whose server listens
 * on a socket file of its own inside the temp directory, and lets tests drive and read that pane.
 * Every operation goes through the private tmux helper, which puts that socket first, so each
 * Terminal talks only to its own server, and the destructor kills that server. Reading is done by
 * polling capture-pane: wait_for retries until a predicate holds or a deadline passes. wait_exit
 * and terminal_restored parse the two lines the wrapper prints once the command ends. The session
 * is always named "t" and is the target of every command.
 */
#include "terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace e2e {
namespace {

// A word for a POSIX shell command line.
std::string quoted(const std::string& word) {
    // Inside single quotes the shell takes every character literally, so a quote itself is closed,
    // escaped and reopened: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Falls back to /usr/bin:/bin when PATH is unset.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // With no executable found, the /usr/bin path is returned anyway, and available() then reports
    // false for it.
    return "/usr/bin/" + name;
}

const std::string& tmux_program() {
    // Resolved once per process, so a later change to PATH is not seen.
    static const std::string program = find_in_path("tmux");
    return program;
}

// Counts from 1, so each Terminal in the process gets a distinct socket file and two terminals
// sharing a directory never share a server.
int next_id() {
    static int id = 0;
    return ++id;
}

}  // namespace

Terminal::Terminal(const testing_support::TempDir& dir, const std::vector<std::string>& args,
                   const Env& env, int columns, int rows)
    : socket_(dir.file(fmt::format("tmux-{}.sock", next_id()))) {
    // With the status line off the pane gets every row of the session, so captures hold only the
    // command's output.
    const std::string config = dir.write("tmux.conf", "set -g status off\n");
    // The wrapper reports how the command ended and the terminal's modes after it, then keeps
    // the pane open for reading. A caught SIGINT goes back to its default in the command: the
    // wrapper outlives the Ctrl-Cs a cooked terminal sends to its whole foreground group.
    const std::string wrapper = dir.write(
        "wrapper.sh",
        "trap : INT\n"
        "\"$@\"\n"
        "echo \"exit status $?\"\n"
        "echo \"terminal modes $(stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon "
        "-e echo -e -echo -e isig -e -isig | tr '\\n' ' ')\"\n"
        "exec sleep 600\n");
    // Exec chains cd, env and sh, so the pane's own process ends up as the wrapper shell;
    // command_pid relies on this. Each variable is quoted as one KEY=VALUE word, and the binary
    // and args become the wrapper's "$@".
    std::string command = "cd " + quoted(dir.path()) + " && exec env";
    for (const auto& [k, v] : env) command += " " + quoted(k + "=" + v);
    command += " sh " + quoted(wrapper) + " " + quoted(testing_support::vizizaru_binary());
    for (const auto& a : args) command += " " + quoted(a);
    tmux({"-f", config, "new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y",
          std::to_string(rows), command});
}

Terminal::~Terminal() {
    // Ends only the server on this terminal's socket, taking the wrapper and the command with it.
    tmux({"kill-server"});
}

bool Terminal::available() {
    return ::access(tmux_program().c_str(), X_OK) == 0;
}

void Terminal::keys(const std::vector<std::string>& names) {
    // Without -l tmux reads each word as a key name, so "Enter" sends Return rather than five
    // letters.
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

void Terminal::type(const std::string& text) {
    // -l sends the text literally, and "--" ends options so text starting with '-' is not taken as
    // a flag.
    tmux({"send-keys", "-t", "t", "-l", "--", text});
}

void Terminal::enter(const std::string& line) {
    type(line);
    keys({"Enter"});
}

std::string Terminal::screen() {
    // -p prints to stdout. Only the visible pane is captured, with no scrollback.
    return tmux({"capture-pane", "-p", "-t", "t"}).out;
}

std::string Terminal::screen_from(const std::string& text) {
    const std::string s = screen();
    const auto at = s.find(text);
    // Backs up to the start of the matching line. For "a\nxyz\n" and "y": at=3, rfind gives 1, and
    // the result is "xyz\n". On the first line rfind is npos, and npos+1 wraps to 0.
    return at == std::string::npos ? std::string{} : s.substr(s.rfind('\n', at) + 1);
}

std::string Terminal::last_line() {
    std::string s = screen();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // Trailing blank rows and spaces from capture-pane are stripped first, so the text after the
    // last newline is the last non-blank line, or the whole string if there is only one line.
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

std::optional<std::string> Terminal::wait_for(const std::function<bool(const std::string&)>& ready,
                                              std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string shown = screen();
        // Checked before the deadline, so a screen that is already ready is returned even with a
        // zero limit.
        if (ready(shown)) return shown;
        if (std::chrono::steady_clock::now() > deadline) {
            // Only a wait that times out overwrites last_.
            last_ = shown;
            return std::nullopt;
        }
        // Each poll starts a tmux process, so polls are spaced 30 ms apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

std::optional<std::string> Terminal::wait_for(const std::string& text, int times) {
    // Uses the default 30-second limit.
    return wait_for([&](const std::string& s) { return count(s, text) >= times; });
}

std::optional<int> Terminal::wait_exit(std::chrono::seconds limit) {
    // The wrapper prints "terminal modes" after the exit status line, so its presence means both
    // lines are on screen.
    auto shown = wait_for(
        [](const std::string& s) { return s.find("terminal modes") != std::string::npos; }, limit);
    if (!shown) return std::nullopt;
    const std::string label = "exit status ";
    const auto at = shown->find(label);
    if (at == std::string::npos) return std::nullopt;
    // atoi stops at the first non-digit, so "exit status 130\n" gives 130.
    return std::atoi(shown->c_str() + at + label.size());
}

bool Terminal::terminal_restored() {
    auto shown = screen();
    const auto at = shown.find("terminal modes ");
    if (at == std::string::npos) return false;
    // If no newline follows, find returns npos and substr takes the rest of the screen.
    const std::string modes = shown.substr(at, shown.find('\n', at) - at);
    // The leading space keeps "-icanon" from matching, because there the character before the i is
    // '-'.
    return modes.find(" icanon") != std::string::npos && modes.find(" echo") != std::string::npos &&
           modes.find(" isig") != std::string::npos;
}

std::optional<int> Terminal::command_pid() {
    // The pane runs the wrapper, whose one child is the command.
    auto shell = tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out;
    const std::string pid = shell.substr(0, shell.find('\n'));
    // The Linux /proc children file lists the child pids of that task, separated by spaces. The
    // wrapper's pid is also its main thread id.
    const std::string children =
        testing_support::read_file(fmt::format("/proc/{}/task/{}/children", pid, pid));
    if (children.empty()) return std::nullopt;
    // stoi reads the first pid and stops at the space.
    return std::stoi(children);
}

int Terminal::count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // Each search resumes past the previous match, so matches never overlap: "aaaa" holds "aa"
    // twice, not three times.
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

testing_support::RunResult Terminal::tmux(std::vector<std::string> args) {
    // Putting -S before the subcommand sends every call to this terminal's own server.
    args.insert(args.begin(), {"-S", socket_});
    testing_support::RunOptions options;
    options.args = std::move(args);
    // Keeps the variables of any tmux session the tests were started from out of these calls.
    options.unset_env = {"TMUX", "TMUX_PANE"};
    options.timeout = std::chrono::seconds(30);
    return testing_support::run_program(tmux_program(), options);
}

}  // namespace e2e
