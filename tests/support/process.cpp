/*
 * Runs a test program as a child and collects everything it writes, for tests to check afterwards.
 * run_program builds the child's environment from ours with named entries removed or replaced,
 * puts stdout on a pipe and stderr on a pipe or a pseudo-terminal, and gives stdin either
 * /dev/null or a pipe for timed input. One poll loop then gathers output while writing input,
 * sending signals once their trigger text has appeared, and enforcing the deadline. After both
 * streams close, a second loop keeps sending due signals and enforcing the deadline until the
 * child is reaped and its status mapped. TempDir gives each test a private directory removed on
 * destruction, and read_file reads a file back whole.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

// getline drops each newline, so "a\n\nb\n" gives {"a", "", "b"} and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

std::vector<std::string> RunResult::out_lines() const { return split_lines(out); }
std::vector<std::string> RunResult::err_lines() const { return split_lines(err); }

RunResult run_program(const std::string& program, const RunOptions& options) {
    using clock = std::chrono::steady_clock;
    // in_pipe stays {-1, -1} without piped input, which leaves input_fd at -1 so the loop never
    // writes.
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    // Close-on-exec keeps these ends from leaking into the child; the dup2 actions give it its own
    // descriptors 1 and 2, which do not inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.err_on_terminal) {
        // Read from the terminal's side as from a pipe's: [0] ours, [1] the program's.
        if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // openpty leaves both ends inheritable; setting close-on-exec means the child holds the
        // terminal only as descriptor 2.
        fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const bool piped_input = !options.input.empty() || options.keep_input_open;
    if (piped_input) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // A program that is gone turns our next write into EPIPE, not a fatal signal.
        signal(SIGPIPE, SIG_IGN);
    }

    // Inherited entries whose name is in unset_env or env are dropped, then each override is
    // appended in the order given. Example: inherited A=0 with env {{"A","1"}} ends with A=1 as
    // the last entry.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (auto& u : options.unset_env) drop = drop || u == name;
        for (auto& [k, v] : options.env) drop = drop || k == name;
        if (!drop) env_strings.push_back(entry);
    }
    for (auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (piped_input)
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.working_directory)
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
    // The child starts with the signals at their default actions even if ours are ignored, as
    // it would from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask means signals blocked in this process are not blocked in the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const auto start = clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copies of the child's ends must close, or the read ends would never report end of file
    // and the loop would run to the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (piped_input) close(in_pipe[0]);
    int input_fd = in_pipe[1];
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        if (input_fd >= 0) close(input_fd);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }

    RunResult result;
    size_t next_signal = 0;
    // A time point and a flag rather than an optional: g++ -O1 sees the optional as uninitialised.
    bool signal_pending = false;
    clock::time_point signal_due{};
    bool out_open = true, err_open = true;
    auto deadline = start + options.timeout;
    size_t next_write = 0;
    bool write_pending = false;
    clock::time_point write_due{};
    // A condition of nullopt is met at once; otherwise the text may appear in either stream.
    auto contains = [&](const std::optional<std::string>& text) {
        return !text || result.out.find(*text) != std::string::npos ||
               result.err.find(*text) != std::string::npos;
    };
    while (out_open || err_open) {
        if (input_fd >= 0 && next_write < options.input.size() && !write_pending &&
            contains(options.input[next_write].when_output_contains)) {
            write_due = clock::now() + options.input[next_write].after;
            write_pending = true;
        }
        if (write_pending && clock::now() >= write_due) {
            const std::string& text = options.input[next_write].text;
            size_t done = 0;
            // A write interrupted by a signal is retried; any other failure, such as EPIPE once
            // the child is gone, abandons the rest of that text.
            while (done < text.size()) {
                ssize_t n = write(input_fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ++next_write;
            write_pending = false;
            // Closing after the last text gives the child end of input, unless keep_input_open
            // holds the pipe open.
            if (next_write == options.input.size() && !options.keep_input_open) {
                close(input_fd);
                input_fd = -1;
            }
            // Going round again lets the next input or signal be scheduled at once, before any
            // poll wait.
            continue;
        }
        // Work out when the next signal is due.
        if (next_signal < options.signals.size() && !signal_pending) {
            const auto& s = options.signals[next_signal];
            if (!s.when_output_contains ||
                result.out.find(*s.when_output_contains) != std::string::npos ||
                result.err.find(*s.when_output_contains) != std::string::npos)
            {
                signal_due = clock::now() + s.after;
                signal_pending = true;
            }
        }
        if (signal_pending && clock::now() >= signal_due) {
            kill(pid, options.signals[next_signal].signo);
            ++next_signal;
            signal_pending = false;
            continue;
        }
        auto now = clock::now();
        // At the deadline the child is killed and reading stops, leaving both streams as collected
        // so far.
        if (now >= deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        auto wait_until = deadline;
        if (signal_pending && signal_due < wait_until) wait_until = signal_due;
        if (write_pending && write_due < wait_until) wait_until = write_due;
        // The +1 rounds the wait up so poll does not wake just before a due time and spin; 0.4 ms
        // left gives 0 + 1 = 1 ms.
        int wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count()) + 1;
        // poll skips entries with a negative descriptor, so a closed stream is left out.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int n = poll(fds, 2, wait_ms);
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (n < 0) continue;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error also lead to a read, whose 0 or -1 result marks the stream closed;
            // a pseudo-terminal whose other side is closed reports that way.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& text = i == 0 ? result.out : result.err;
                text.append(buf, static_cast<size_t>(got));
                const auto& close_after = i == 0 ? options.close_out_after : options.close_err_after;
                // Once the given text has arrived, our read end is closed early, as a reader going
                // away would; the stream then counts as closed.
                if (close_after && text.find(*close_after) != std::string::npos) {
                    close(fds[i].fd);
                    (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                    (i == 0 ? out_open : err_open) = false;
                }
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    // Both streams are closed, but the process may still run (a reader that went away early):
    // the signals still due and the time limit hold until it ends.
    if (input_fd >= 0) close(input_fd);
    int wstatus = 0;
    // Polls with WNOHANG every 2 ms so pending signals and the deadline still apply. An error
    // other than EINTR, such as ECHILD, also ends the wait, leaving wstatus 0, which reads as exit
    // status 0.
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        const auto now = clock::now();
        if (next_signal < options.signals.size() && !signal_pending) {
            const auto& s = options.signals[next_signal];
            if (!s.when_output_contains ||
                result.out.find(*s.when_output_contains) != std::string::npos ||
                result.err.find(*s.when_output_contains) != std::string::npos)
            {
                signal_due = now + s.after;
                signal_pending = true;
            }
        }
        if (signal_pending && now >= signal_due) {
            kill(pid, options.signals[next_signal].signo);
            ++next_signal;
            signal_pending = false;
        }
        // The kill is sent once; the loop then waits for the reap.
        if (now >= deadline && !result.timed_out) {
            kill(pid, SIGKILL);
            result.timed_out = true;
        }
        usleep(2000);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    // An exit gives its code and a signal gives 128 + its number as a shell reports it, e.g.
    // SIGKILL gives 137; any other state leaves status as RunResult set it.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

RunResult run_vizizaru(const RunOptions& options) {
    return run_program(VIZIZARU_BINARY, options);
}

std::string vizizaru_binary() {
    return VIZIZARU_BINARY;
}

// mkdtemp replaces the six X's with unique characters and creates the directory; a failure throws
// instead of leaving path_ empty.
TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vizizaru-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error_code form keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Writes bytes as given, in binary mode, and returns the full path; an open failure is not
// reported and only leaves no file.
std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// A missing or unreadable file yields no characters and so an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testing_support
