// zarvo-peripheral without Bluetooth: bad settings and command lines are refused before any
// Bluetooth work, and a missing system bus or BlueZ ends the run at once, saying which.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::RunOptions;
using testing_support::RunResult;

// An address under a directory that does not exist, so any connection to it fails; tests use it to
// show a refusal comes before the bus is tried, or that a missing bus ends the run.
const char* kNoBus = "unix:path=/nonexistent/zarvo-peripheral-test/bus";

// Any timeout the caller set is replaced by 30 seconds, so a hang is reported through timed_out
// instead of stalling the suite.
RunResult run_peripheral(RunOptions options) {
    options.timeout = std::chrono::seconds(30);
    return testing_support::run_program(PERIPHERAL_BINARY, options);
}

// A D-Bus bus of the test's own, with nobody on it (until a mock BlueZ joins, see LeAdapter).
class EmptyBus {
  public:
    // Writes a custom bus configuration listening on a socket in the object's own temporary
    // directory, lets any user own any name and send or receive anything, starts dbus-daemon and
    // waits for the socket. If the spawn fails, pid_ stays -1 and running() is false, but address_
    // is still set.
    EmptyBus() {
        const auto socket = dir_.file("bus");
        const auto config = dir_.write(
            "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>custom</type><listen>unix:path=" +
                socket +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                "</busconfig>\n");
        std::string arg = "--config-file=" + config;
        // --nofork keeps the daemon as the very process spawned, so the pid kept here is the one
        // the destructor signals and reaps.
        char* argv[] = {const_cast<char*>(DBUS_DAEMON), arg.data(), const_cast<char*>("--nofork"),
                        const_cast<char*>("--nopidfile"), nullptr};
        if (posix_spawn(&pid_, DBUS_DAEMON, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // The socket file appears only once the daemon listens; the wait is bounded at 500 × 10 ms
        // = 5 s and does not fail on its own if the file never appears.
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        address_ = "unix:path=" + socket;
    }
    // Stops the daemon and reaps it, so no bus outlives the test and no zombie is left.
    ~EmptyBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and reap the same pid a second time.
    EmptyBus(const EmptyBus&) = delete;
    EmptyBus& operator=(const EmptyBus&) = delete;

    const std::string& address() const { return address_; }
    bool running() const { return pid_ > 0; }

  private:
    testing_support::TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// name becomes the test-name suffix, settings is the ZARVO_SIM value, and message is a substring
// the error output must contain.
struct BadSetting {
    std::string name;
    std::string settings;
    std::string message;
};

// googletest prints this in failure messages for the parameter, showing only the settings string.
void PrintTo(const BadSetting& s, std::ostream* os) {
    *os << s.settings;
}

class PeripheralSettings : public ::testing::TestWithParam<BadSetting> {};

// Refused before the bus is even looked for: the bus here does not exist, and the message is
// about the setting, not the bus.
TEST_P(PeripheralSettings, AreRefusedBeforeAnyBluetooth) {
    const auto& c = GetParam();
    auto r =
        run_peripheral({.env = {{"ZARVO_SIM", c.settings}, {"DBUS_SYSTEM_BUS_ADDRESS", kNoBus}}});
    // Status 1 with no standard output and no mention of D-Bus shows the setting was refused
    // before the unreachable bus was tried.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("zarvo-peripheral: ZARVO_SIM:"));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("D-Bus")));
    EXPECT_EQ(r.out, "");
}

// The last lambda names each instance after its name field, e.g.
// Bad/PeripheralSettings.AreRefusedBeforeAnyBluetooth/AckOutOfRange.
INSTANTIATE_TEST_SUITE_P(
    Bad, PeripheralSettings,
    ::testing::Values(BadSetting{"AckOutOfRange", "ack=300", "ack"},
                      BadSetting{"Unknown", "bogus", "bogus"},
                      BadSetting{"Absent", "absent", "absent leaves no gimbal to serve"},
                      BadSetting{"UnwritableReport", "report=/nonexistent/dir/frames.json",
                                 "report=/nonexistent/dir/frames.json"}),
    [](const auto& info) { return info.param.name; });

// rssi and devices draw a warning each but are not fatal, while ack=7 passes without a word; the
// run then reaches kNoBus and fails there with status 1.
TEST(Peripheral, RadioSettingsAreNamedAsWithoutEffect) {
    auto r = run_peripheral(
        {.env = {{"ZARVO_SIM", "rssi=-40,devices=3,ack=7"}, {"DBUS_SYSTEM_BUS_ADDRESS", kNoBus}}});
    EXPECT_THAT(r.err, HasSubstr("ZARVO_SIM: devices has no effect here"));
    EXPECT_THAT(r.err, HasSubstr("ZARVO_SIM: rssi has no effect here"));
    EXPECT_THAT(r.err, Not(HasSubstr("ack has no effect")));
    // It goes on, and stops at the missing bus.
    EXPECT_THAT(r.err, HasSubstr("no D-Bus system bus"));
    EXPECT_EQ(r.status, 1);
}

// With ZARVO_SIM unset no setting can be at fault, so only the missing bus can end the run;
// timed_out false shows it ended by itself.
TEST(Peripheral, NoSystemBusEndsAtOnce) {
    auto r =
        run_peripheral({.env = {{"DBUS_SYSTEM_BUS_ADDRESS", kNoBus}}, .unset_env = {"ZARVO_SIM"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.err, HasSubstr("zarvo-peripheral: no D-Bus system bus"));
}

// A live bus on which nothing owns BlueZ's name; the 10 s bound, well inside run_peripheral's 30
// s, shows the program does not wait for BlueZ to appear.
TEST(Peripheral, NoBluezOnTheBusEndsAtOnce) {
    EmptyBus bus;
    ASSERT_TRUE(bus.running());
    auto r = run_peripheral(
        {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, .unset_env = {"ZARVO_SIM"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.err, HasSubstr("zarvo-peripheral: BlueZ is not running"));
    EXPECT_LT(r.elapsed, std::chrono::seconds(10));
}

// BlueZ mocked on a bus of the test's own: one adapter whose GATT and advertising managers log
// every call (in order) into `log()`.
class LeAdapter {
  public:
    // Returns with ready_ false and no mock if the private bus did not start. The template is
    // given the ready-file path and the unregister delay as JSON parameters, and the environment
    // is ours with the private bus as the system bus.
    explicit LeAdapter(int unregister_delay_ms = 0) {
        if (!bus_.running()) return;
        const auto ready = dir_.file("ready");
        std::string parameters = "{\"ready\": \"" + ready + "\", \"unregister_delay_ms\": " +
                                 std::to_string(unregister_delay_ms) + "}";
        std::string address = "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address();
        std::vector<std::string> args = {PERIPHERAL_TEST_PYTHON,
                                         "-m",
                                         "dbusmock",
                                         "--template",
                                         BLUEZ_LE_TEMPLATE,
                                         "-l",
                                         log_path_,
                                         "-p",
                                         parameters};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0) envp.push_back(*e);
        envp.push_back(address.data());
        envp.push_back(nullptr);
        // posix_spawnp looks argv[0] up on PATH when PERIPHERAL_TEST_PYTHON is a bare name.
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        // Generous: python starting on a loaded two-core machine.
        for (int i = 0; pid_ > 0 && i < 3000 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // True only if the template created the ready file within 3000 × 10 ms = 30 s.
        ready_ = std::filesystem::exists(ready);
    }
    ~LeAdapter() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    LeAdapter(const LeAdapter&) = delete;
    LeAdapter& operator=(const LeAdapter&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return bus_.address(); }

    // The manager methods called so far, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> names;
        std::istringstream log(testing_support::read_file(log_path_));
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::string time, name;
            words >> time >> name;
            // Each log line starts with a time word and then the method name. "egister" matches
            // both Register… and Unregister… names and drops any other logged call.
            if (name.find("egister") != std::string::npos) names.push_back(name);
        }
        return names;
    }

  private:
    // bus_ is declared first so it is built before the mock joins it and destroyed after the
    // destructor has stopped the mock; dir_ must precede log_path_, whose initializer uses it.
    EmptyBus bus_;
    testing_support::TempDir dir_;
    std::string log_path_ = dir_.file("calls.log");
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Every way of ending it from outside stops advertising, then unregisters the application,
// and says by its status which signal it was; a second signal ends the wind-down at once.
TEST(Peripheral, SignalsWindDownInOrder) {
    using testing_support::Signal;
    using namespace std::chrono_literals;
    const std::vector<std::string> registered = {"RegisterApplication", "RegisterAdvertisement"};
    const std::vector<std::string> wound_down = {"RegisterApplication", "RegisterAdvertisement",
                                                 "UnregisterAdvertisement",
                                                 "UnregisterApplication"};
    struct Case {
        const char* name;
        std::vector<int> signals;
        int unregister_delay_ms;
        int status;
        std::vector<std::string> calls;
    };
    // Status is the exit code or 128 + signal number as run_program reports it: 143 = 128 +
    // SIGTERM (15), 129 = 128 + SIGHUP (1), 130 = 128 + SIGINT (2). Ctrl-C expects 0. In the
    // two-signal cases the status names the second signal.
    const Case cases[] = {
        {"Ctrl-C", {SIGINT}, 0, 0, wound_down},
        {"SIGTERM", {SIGTERM}, 0, 143, wound_down},
        {"SIGHUP", {SIGHUP}, 0, 129, wound_down},
        // BlueZ is slow to take the advertisement back: the second signal does not wait for it.
        {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, 5000, 130, {}},
        {"SIGHUP then SIGTERM", {SIGHUP, SIGTERM}, 5000, 143, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeAdapter bluez(c.unregister_delay_ms);
        // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too.
        if (!bluez.ready()) GTEST_SKIP() << "the mock BlueZ (python3-dbusmock) did not start";
        RunOptions options{
            .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bluez.address()}, {"ZARVO_SIM", "seed=1"}}};
        // Each signal waits until "advertising" is printed, then i × 500 ms: the first at once,
        // the second 500 ms later, well inside BlueZ's 5000 ms delay.
        for (std::size_t i = 0; i < c.signals.size(); ++i)
            options.signals.push_back(Signal{.signo = c.signals[i],
                                             .when_output_contains = "advertising",
                                             .after = std::chrono::milliseconds(500 * i)});
        auto r = run_peripheral(options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, HasSubstr("advertising \"Zarvo-SC\""));
        if (c.signals.size() == 1) {
            EXPECT_EQ(bluez.calls(), c.calls);
        } else {
            // Ended while BlueZ still held the advertisement: the application was never
            // unregistered, and the end came long before BlueZ's answer.
            auto calls = bluez.calls();
            EXPECT_THAT(calls, ::testing::Not(::testing::Contains("UnregisterApplication")));
            // Ending under the 5000 ms unregister delay shows the second signal did not wait for
            // BlueZ to answer.
            EXPECT_LT(r.elapsed, std::chrono::milliseconds(c.unregister_delay_ms));
        }
    }
}

// --help exits 0 and names the variable and the option; an unknown option gives status 2 without
// reaching the unreachable bus, hence no mention of D-Bus.
TEST(Peripheral, CommandLine) {
    auto help = run_peripheral({.args = {"--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("ZARVO_SIM"));
    EXPECT_THAT(help.out, HasSubstr("--adapter"));

    auto bad =
        run_peripheral({.args = {"--frobnicate"}, .env = {{"DBUS_SYSTEM_BUS_ADDRESS", kNoBus}}});
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, Not(HasSubstr("D-Bus")));
}

}  // namespace
