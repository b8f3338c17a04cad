// Stands in for the tool's main so that the relaunch runs for real on a system without a
// responsibility disclaim: reports what it was started with, relaunches itself with a disclaim
// that does nothing, then does what RELAUNCH_PROBE_ACTION asks in the process that carries on.
//
// Output on standard output, records each ended by a NUL byte (arguments may hold newlines):
//   start:<pid>  arg:<argument>...  env:<entry>...   written before the relaunch
//   after:<pid>                                      written by the process that carries on
//
// RELAUNCH_PROBE_ACTION (prepared in the first process, done in the one that carries on):
//   exit:N           exit with status N
//   kill:N           end by signal N
//   signal-group:N   (copy) send signal N to the whole process group, as a terminal does for
//                    Ctrl-C, once the first process ignores SIGINT and SIGTERM; exit 3 after it
//   interrupt-wait   (copy) interrupt the first process's wait with a handled SIGUSR1; exit 5
//   ignore-sigchld   the first process starts with SIGCHLD ignored; exit 4
//   delete-self      the first process deletes its own executable before the relaunch
// RELAUNCH_PROBE_DISCLAIM=fail makes the disclaim step fail.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/responsible.hpp"

extern char** environ;

namespace {

volatile std::sig_atomic_t caught = 0;

void on_signal(int) {
    caught = 1;
}

void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void record(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(":").append(value).push_back('\0');
}

int number_after(std::string_view action, std::string_view prefix) {
    return std::atoi(std::string(action.substr(prefix.size())).c_str());
}

int disclaim_nothing(posix_spawnattr_t* attrs) {
    return attrs == nullptr ? 1 : 0;
}
int disclaim_fails(posix_spawnattr_t*) {
    return 1;
}

// One line of /proc/<pid>/status, or "" when absent.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

bool ignores(pid_t pid, int signo) {
    const unsigned long long mask = std::strtoull(status_field(pid, "SigIgn").c_str(), nullptr, 16);
    return (mask >> (signo - 1)) & 1u;
}

// Waits (bounded) until the first process has passed the spawn and ignores Ctrl-C; with
// `sleeping` also until it sleeps, which it does only inside its wait for this copy.
void wait_for_first(bool sleeping) {
    const pid_t first = getppid();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        const bool ready =
            ignores(first, SIGINT) && ignores(first, SIGTERM) &&
            (!sleeping || status_field(first, "State").find('S') != std::string::npos);
        if (ready) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void catch_signal(int signo, bool restart) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(signo, &sa, nullptr);
}

void prepare_first(std::string_view action) {
    if (action.starts_with("signal-group:")) {
        setpgid(0, 0);  // a group of our own, so the test runner is spared
    } else if (action == "interrupt-wait") {
        catch_signal(SIGUSR1, false);
    } else if (action == "ignore-sigchld") {
        signal(SIGCHLD, SIG_IGN);
    } else if (action == "delete-self") {
        std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
    }
}

int act(std::string_view action, bool is_copy) {
    if (action.starts_with("exit:")) return number_after(action, "exit:");
    if (action.starts_with("kill:")) {
        kill(getpid(), number_after(action, "kill:"));
        return 99;
    }
    const bool needs_copy = action.starts_with("signal-group:") || action == "interrupt-wait";
    if (needs_copy && !is_copy) {
        write_all("not a copy\n");
        return 99;
    }
    if (action.starts_with("signal-group:")) {
        const int signo = number_after(action, "signal-group:");
        catch_signal(signo, true);
        wait_for_first(false);
        kill(0, signo);
        while (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Time for the first process to end, had the signal reached it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 3;
    }
    if (action == "interrupt-wait") {
        wait_for_first(true);
        kill(getppid(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 5;
    }
    if (action == "ignore-sigchld") return 4;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* action_env = std::getenv("RELAUNCH_PROBE_ACTION");
    const std::string action = action_env ? action_env : "";
    const bool is_copy = std::getenv("ZARVO_OWN_PERMISSION") != nullptr;
    if (!is_copy) prepare_first(action);

    std::string out;
    record(out, "start", std::to_string(getpid()));
    for (int i = 0; i < argc; ++i) record(out, "arg", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) record(out, "env", *e);
    write_all(out);

    const char* disclaim = std::getenv("RELAUNCH_PROBE_DISCLAIM");
    const bool fail = disclaim != nullptr && std::string_view(disclaim) == "fail";
    platform::relaunch(fail ? disclaim_fails : disclaim_nothing);

    out.clear();
    record(out, "after", std::to_string(getpid()));
    write_all(out);
    return act(action, is_copy);
}
