#pragma once
// A command run on a terminal as a person runs it: in a tmux pane of its own (a private tmux
// server per session), driven with send-keys and read with capture-pane. After the command the
// pane shows its exit status and whether the terminal was left in its usual (cooked) mode.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"

namespace terminal_session {

// A word for a POSIX shell command line.
inline std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/" + name;
}

class Session {
  public:
    // Runs `args` (vizizaru's arguments) with `env` added, in a pane of `columns` x `rows`.
    Session(const testing_support::TempDir& dir, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}, int columns = 160,
            int rows = 40)
        : tmux_(find_in_path("tmux")), socket_(dir.file(fmt::format("tmux-{}.sock", next_id()))) {
        const std::string config = dir.write("tmux.conf", "set -g status off\n");
        // The wrapper reports how the command ended and the terminal's modes after it, then
        // keeps the pane open for reading.
        const std::string wrapper = dir.write(
            "wrapper.sh",
            "\"$@\"\n"
            "echo \"exit status $?\"\n"
            "echo \"terminal modes $(stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon "
            "-e echo -e -echo -e isig -e -isig | tr '\\n' ' ')\"\n"
            "exec sleep 600\n");
        std::string command = "exec env";
        for (const auto& [k, v] : env) command += " " + quoted(k + "=" + v);
        command += " sh " + quoted(wrapper) + " " + quoted(testing_support::vizizaru_binary());
        for (const auto& a : args) command += " " + quoted(a);
        tmux({"-f", config, "new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y",
              std::to_string(rows), command});
    }
    ~Session() { tmux({"kill-server"}); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Keys by tmux's names ("Right", "Enter", "C-c", "Escape", "q"), in one write.
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args{"send-keys", "-t", "t"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    // Text typed literally.
    void type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }

    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }

    // Polls the screen until `ready` holds on it; the last screen either way.
    std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& ready,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string shown = screen();
            if (ready(shown)) return shown;
            if (std::chrono::steady_clock::now() > deadline) {
                last_ = shown;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    std::optional<std::string> wait_for(const std::string& text,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; },
                        limit);
    }

    // The exit status once the command has ended (nothing if it did not within the limit).
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto shown = wait_for(
            [](const std::string& s) { return s.find("terminal modes") != std::string::npos; },
            limit);
        if (!shown) return std::nullopt;
        const std::string label = "exit status ";
        const auto at = shown->find(label);
        if (at == std::string::npos) return std::nullopt;
        return std::atoi(shown->c_str() + at + label.size());
    }

    // The terminal after the command: canonical input, echo and signal keys back on.
    bool terminal_restored() {
        auto shown = screen();
        const auto at = shown.find("terminal modes ");
        if (at == std::string::npos) return false;
        const std::string modes = shown.substr(at, shown.find('\n', at) - at);
        return modes.find(" icanon") != std::string::npos &&
               modes.find(" echo") != std::string::npos && modes.find(" isig") != std::string::npos;
    }

    // The process id of the command (the wrapper's child).
    std::optional<int> command_pid() {
        auto shell = tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out;
        const std::string pid = shell.substr(0, shell.find('\n'));
        const std::string children =
            testing_support::read_file(fmt::format("/proc/{}/task/{}/children", pid, pid));
        if (children.empty()) return std::nullopt;
        return std::stoi(children);
    }

    // The screen last seen by a wait that timed out, for the failure message.
    const std::string& last_screen() const { return last_; }

  private:
    static int next_id() {
        static int id = 0;
        return ++id;
    }
    testing_support::RunResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket_});
        testing_support::RunOptions options;
        options.args = std::move(args);
        options.unset_env = {"TMUX", "TMUX_PANE"};
        options.timeout = std::chrono::seconds(30);
        return testing_support::run_program(tmux_, options);
    }

    std::string tmux_;
    std::string socket_;
    std::string last_;
};

}  // namespace terminal_session
