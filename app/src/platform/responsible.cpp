#include "platform/responsible.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef __APPLE__
#include <crt_externs.h>
#include <mach-o/dyld.h>

// Not in the public headers; part of the system library since macOS 10.14.
extern "C" int responsibility_spawnattrs_setdisclaim(posix_spawnattr_t* attrs, int disclaim);
#else
#include <filesystem>
#include <fstream>
#include <iterator>
#endif

extern char** environ;

namespace platform {
namespace {

constexpr const char* kOwnPermission = "ZARVO_OWN_PERMISSION";

// The path the running executable was started from; a replaced or deleted file makes the
// spawn fail rather than silently run something else.
std::optional<std::string> executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    if (size == 0) return std::nullopt;
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path.string();
#endif
}

// Every argument as the process received it, the program name as invoked first.
std::optional<std::vector<std::string>> process_arguments() {
#ifdef __APPLE__
    const int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    return std::vector<std::string>(argv, argv + argc);
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // Each argument is terminated by a NUL byte, an empty one included.
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        const std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) return std::nullopt;
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
#endif
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 1;
}

[[noreturn]] void wait_and_exit(pid_t copy) {
    for (;;) {
        int wstatus = 0;
        const pid_t got = waitpid(copy, &wstatus, 0);
        if (got == -1) {
            if (errno == EINTR) continue;
            std::_Exit(1);
        }
        if (got == copy) std::_Exit(status_of(wstatus));
    }
}

}  // namespace

void relaunch(DisclaimFn disclaim) noexcept {
    if (std::getenv(kOwnPermission) != nullptr) return;

    std::optional<std::string> path;
    std::optional<std::vector<std::string>> args;
    std::vector<std::string> env;
    std::vector<char*> argv, envp;
    try {
        path = executable_path();
        if (!path) return;
        args = process_arguments();
        if (!args) return;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back(std::string(kOwnPermission) + "=1");
        argv = pointers(*args);
        envp = pointers(env);
    } catch (...) {
        return;
    }

    posix_spawnattr_t attrs;
    if (posix_spawnattr_init(&attrs) != 0) return;
    if (disclaim(&attrs) != 0) {
        posix_spawnattr_destroy(&attrs);
        return;
    }
    // A SIGCHLD inherited as ignored would have the copy reaped unseen and its status lost; the
    // first process only waits, so the default costs nothing. Restored if no copy starts.
    struct sigaction dfl {};
    struct sigaction old_chld {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    const bool chld_saved = sigaction(SIGCHLD, &dfl, &old_chld) == 0;

    pid_t copy = 0;
    const int rc = posix_spawn(&copy, path->c_str(), nullptr, &attrs, argv.data(), envp.data());
    posix_spawnattr_destroy(&attrs);
    if (rc != 0) {
        if (chld_saved) sigaction(SIGCHLD, &old_chld, nullptr);
        return;
    }

    // The terminal sends Ctrl-C to both processes; the copy alone decides what it means.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    wait_and_exit(copy);
}

#ifdef __APPLE__
namespace mac {
void relaunch() {
    zarvo::relaunch(
        [](posix_spawnattr_t* attrs) { return responsibility_spawnattrs_setdisclaim(attrs, 1); });
}
}  // namespace mac

void own_permission() {
    mac::relaunch();
}
#else
void own_permission() {}
#endif

}  // namespace platform
