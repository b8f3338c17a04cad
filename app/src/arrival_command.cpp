#include "arrival_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"

extern char** environ;

namespace vizizaru {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The group of the command running now, for `kill_running_command`; 0 when none. It is cleared
// before the reaping, while the group's number cannot have been reused yet.
std::atomic<pid_t> running_group{0};

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// The spawned shell, from the start to the reaping. Whatever way the waiting coroutine ends,
// the destructor leaves no process of the command's group running and no zombie behind.
class Child {
  public:
    ~Child() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(-pid_, SIGKILL);
        forget();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // Empty on success, else why it could not start.
    std::string spawn(const std::string& command, const Environment& extra) {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [key, value] : extra) replaced = replaced || name == key;
            if (!replaced) env.emplace_back(entry);
        }
        for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string sh = "sh", dash_c = "-c", text = command;
        char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A group of its own: ending the command reaches whatever it started, and a Ctrl-C
        // typed at the terminal reaches us alone, so that we end the command in order.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none, defaults;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // Dispositions we ignore (SIGPIPE) would otherwise be inherited through exec.
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);

        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (error != 0) return "/bin/sh: " + errno_text(error);
        // An exit at once (a second signal) goes through quick_exit.
        static const bool registered = std::at_quick_exit(kill_running_command) == 0;
        (void)registered;
        pid_ = pid;
        running_group.store(pid);
        return {};
    }

    pid_t pid() const { return pid_; }

    bool has_exited() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // Signals the whole group; only before the reaping, so the group's number cannot have been
    // reused by then.
    void signal_group(int signo) const {
        if (pid_ > 0 && !reaped_) ::kill(-pid_, signo);
    }

    // Once `has_exited`: the exit status or the signal.
    void reap(CommandEnd& end) {
        forget();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    }

  private:
    void forget() {
        pid_t mine = pid_;
        running_group.compare_exchange_strong(mine, 0);
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Completes once the child has exited (it is not reaped). A pidfd wakes us at the exit; without
// one (an old kernel) the state is read every 20 ms. The state is read before each wait too: the
// runtime reports a pidfd's readiness once, and a wait abandoned at that moment would miss it.
class ExitWatch {
  public:
    ExitWatch(asio::any_io_executor executor, const Child& child) : child_(child) {
#ifdef SYS_pidfd_open
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
        if (fd >= 0) pidfd_.emplace(executor, fd);
#endif
        if (!pidfd_) tick_.emplace(executor);
    }

    asio::awaitable<void> exited() {
        while (!child_.has_exited()) {
            if (pidfd_) {
                co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::use_awaitable);
            } else {
                tick_->expires_after(20ms);
                co_await tick_->async_wait(asio::use_awaitable);
            }
        }
    }

  private:
    const Child& child_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    std::optional<asio::steady_timer> tick_;
};

// True when the child exited within `within`; a fired `cancel` (when given) cuts the wait short.
asio::awaitable<bool> exits_within(ExitWatch& watch, Clock::duration within,
                                   const zarvo::Cancel* cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor, within);
    if (cancel && !cancel->is_cancelled()) {
        auto first = co_await (watch.exited() || timer.async_wait(asio::use_awaitable) ||
                               cancel->cancelled());
        co_return first.index() == 0;
    }
    auto first = co_await (watch.exited() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

}  // namespace

void kill_running_command() noexcept {
    if (const pid_t group = running_group.load(); group > 0) ::kill(-group, SIGKILL);
}

asio::awaitable<CommandEnd> run_shell_command(const std::string& command,
                                              const Environment& environment,
                                              std::chrono::nanoseconds limit,
                                              const zarvo::Cancel& cancel) {
    CommandEnd end;
    const auto started = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    if (cancel.is_cancelled()) {
        end.kind = CommandEnd::Kind::Stopped;
        co_return end;
    }
    Child child;
    if (auto error = child.spawn(command, environment); !error.empty()) {
        end.kind = CommandEnd::Kind::NotStarted;
        end.error = std::move(error);
        co_return end;
    }
    ExitWatch watch(co_await asio::this_coro::executor, child);

    asio::steady_timer limit_timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (watch.exited() || limit_timer.async_wait(asio::use_awaitable) ||
                           cancel.cancelled());
    if (first.index() != 0) {
        end.kind = first.index() == 1 ? CommandEnd::Kind::TimedOut : CommandEnd::Kind::Stopped;
        child.signal_group(SIGTERM);
        // A run ended during the grace of a time limit needs no further patience.
        const zarvo::Cancel* cut_short = end.kind == CommandEnd::Kind::TimedOut ? &cancel : nullptr;
        if (!co_await exits_within(watch, kCommandGrace, cut_short)) {
            child.signal_group(SIGKILL);
            co_await watch.exited();
        }
    }
    child.reap(end);
    end.seconds = seconds();
    co_return end;
}

}  // namespace vizizaru
