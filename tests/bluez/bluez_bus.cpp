/*
 * Runs a private dbus-daemon for one test, starts a Python dbusmock BlueZ on it, and lets the test
 * steer that mock. The constructor writes a bus config into dir_, spawns the daemon and reads its
 * address from a pipe. start_bluez spawns the mock and returns once it owns org.bluez and answers.
 * The remaining methods call the mock's org.bluez.Mock interface over one control connection,
 * opened on first use. The destructor closes that connection, then stops the mock, then the
 * daemon.
 */
#include "bluez_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

extern char** environ;

namespace bluez_test {
namespace {

using namespace std::chrono_literals;

// Generous: python starting up on a loaded two-core machine.
constexpr auto kStartLimit = 30s;

// The child's environment is this process's, with each extra_env entry replacing any variable of
// the same name. stdin is /dev/null, and stdout or stderr are redirected only for non-negative
// descriptors. argv[0] is used as a path, not searched for; throws if posix_spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            int out_fd, int err_fd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& e : extra_env) {
        // The name keeps its '=', so "A=1" removes "A=..." but not "AB=...".
        auto name = e.substr(0, e.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        env_strings.push_back(e);
    }
    // These string vectors own the characters the pointer arrays point into and live until
    // posix_spawn has returned.
    std::vector<std::string> argv_strings = args;
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// A true result also reaps the child, so that pid must not be waited on again.
bool exited(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Asks with SIGTERM and polls every 5 ms; after 10 s it kills and waits. Setting pid to -1 makes a
// later call, such as the destructor's after stop_bluez, do nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid = -1;
}

std::string bus_config(const std::string& socket, bool deny_bluez) {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>unix:path=" +
        socket +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n";
    // D-Bus applies policy rules in order, with later ones winning, so this deny overrides the
    // allow-all above and calls to org.bluez are refused with AccessDenied.
    if (deny_bluez) config += "    <deny send_destination=\"org.bluez\"/>\n";
    config += "  </policy>\n</busconfig>\n";
    return config;
}

}  // namespace

std::string no_bus_address() {
    return "unix:path=/nonexistent/vizizaru-test/system_bus_socket";
}

BluezBus::BluezBus(const std::string& parameters, BusOptions options) {
    auto config = dir_.write("bus.conf", bus_config(dir_.file("bus"), options.deny_bluez));
    int pipe_fds[2];
    // O_CLOEXEC keeps the read end out of the daemon; the write end still reaches its stdout
    // because a dup2 copy does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int log = open(dir_.file("dbus-daemon.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    daemon_ = spawn(
        {DBUS_DAEMON, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
        {}, pipe_fds[1], log);
    // With the parent's write end closed, a daemon that exits gives end of file and ends the wait
    // below early.
    close(pipe_fds[1]);
    close(log);
    // The daemon prints its address once it listens.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // Reads in 100 ms poll slices until a whole line arrives, the 30 s limit passes, poll fails,
    // or the pipe ends.
    while (line.find('\n') == std::string::npos) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) break;
        char buf[256];
        if (p.revents) {
            auto n = read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(pipe_fds[0]);
    if (line.find('\n') == std::string::npos)
        throw std::runtime_error("dbus-daemon did not start: " +
                                 testing_support::read_file(dir_.file("dbus-daemon.log")));
    address_ = line.substr(0, line.find('\n'));
    if (!parameters.empty()) start_bluez(parameters);
}

BluezBus::~BluezBus() {
    // The control connection goes first, while the bus it talks to still runs.
    control_.reset();
    stop(mock_);
    stop(daemon_);
}

void BluezBus::use_in_this_process() const {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

sdbus::IConnection& BluezBus::control() {
    // Opened once and kept; despite the function's name, it connects to this bus's own address.
    if (!control_) control_ = sdbus::createSessionBusConnectionWithAddress(address_);
    return *control_;
}

// Polls NameHasOwner every 20 ms until ownership of org.bluez equals present. While waiting for it
// to appear, a mock that has exited fails at once with its log instead of running out the 30 s
// limit.
void BluezBus::wait_for_bluez(bool present) {
    auto proxy = sdbus::createProxy(control(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        bool has = false;
        proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string("org.bluez"))
            .storeResultsTo(has);
        if (has == present) return;
        if (present && mock_ > 0 && exited(mock_)) {
            mock_ = -1;
            throw std::runtime_error("the BlueZ mock ended: " + mock_log());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the BlueZ mock did not start: " + mock_log());
        std::this_thread::sleep_for(20ms);
    }
}

void BluezBus::start_bluez(const std::string& parameters) {
    // Each run gets its own numbered log, so mock_log shows the latest run.
    auto log_path = dir_.file("mock-" + std::to_string(++mock_runs_) + ".log");
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    mock_ =
        spawn({BLUEZ_TEST_PYTHON, "-m", "dbusmock", "--template", BLUEZ_TEMPLATE, "-p", parameters},
              {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, log, log);
    close(log);
    wait_for_bluez(true);
    // The mock takes its name before it builds its objects; its first answer comes after.
    try {
        // A round trip to the mock's History shows its objects are built. On a bus made with
        // deny_bluez that call is refused as intended, so only AccessDenied is swallowed.
        history();
    } catch (const sdbus::Error& e) {
        if (e.getName() != "org.freedesktop.DBus.Error.AccessDenied") throw;  // deny_bluez
    }
}

// Spawns a Python process that only takes the name org.bluez and sleeps 120 s, exporting nothing,
// so calls to BlueZ go unanswered; its output goes to silent.log, which mock_log does not read.
void BluezBus::start_silent_bluez() {
    auto log_path = dir_.file("silent.log");
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    mock_ = spawn({BLUEZ_TEST_PYTHON, "-c",
                   "import dbus, time\n"
                   "bus = dbus.SystemBus()\n"
                   "bus.request_name('org.bluez')\n"
                   "time.sleep(120)\n"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, log, log);
    close(log);
    wait_for_bluez(true);
}

void BluezBus::stop_bluez() {
    stop(mock_);
    wait_for_bluez(false);
}

std::string BluezBus::mock_log() const {
    return testing_support::read_file(dir_.file("mock-" + std::to_string(mock_runs_) + ".log"));
}

namespace {
// A fresh proxy on the root object of org.bluez for each call, over the shared control connection.
std::unique_ptr<sdbus::IProxy> mock_proxy(sdbus::IConnection& c) {
    return sdbus::createProxy(c, "org.bluez", "/");
}
constexpr const char* kMock = "org.bluez.Mock";
}  // namespace

std::vector<std::string> BluezBus::history() {
    std::vector<std::string> out;
    mock_proxy(control())->callMethod("History").onInterface(kMock).storeResultsTo(out);
    return out;
}

std::vector<std::vector<std::uint8_t>> BluezBus::written(const std::string& address) {
    std::vector<std::vector<std::uint8_t>> out;
    mock_proxy(control())
        ->callMethod("Written")
        .onInterface(kMock)
        .withArguments(address)
        .storeResultsTo(out);
    return out;
}

void BluezBus::drop_link(const std::string& address) {
    mock_proxy(control())->callMethod("DropLink").onInterface(kMock).withArguments(address);
}

void BluezBus::close_sockets(const std::string& address) {
    mock_proxy(control())->callMethod("CloseSockets").onInterface(kMock).withArguments(address);
}

void BluezBus::set_powered(const std::string& adapter, bool powered) {
    mock_proxy(control())
        ->callMethod("SetPowered")
        .onInterface(kMock)
        .withArguments(adapter, powered);
}

void BluezBus::notify(const std::string& address, const std::vector<std::uint8_t>& bytes) {
    mock_proxy(control())->callMethod("Notify").onInterface(kMock).withArguments(address, bytes);
}

// The object path the mock returns is read and dropped.
void BluezBus::add_device(const std::string& json) {
    std::string path;
    mock_proxy(control())
        ->callMethod("AddLeDevice")
        .onInterface(kMock)
        .withArguments(json)
        .storeResultsTo(path);
}

void BluezBus::set_rssi(const std::string& address, std::int16_t rssi) {
    mock_proxy(control())->callMethod("SetRssi").onInterface(kMock).withArguments(address, rssi);
}

}  // namespace bluez_test
