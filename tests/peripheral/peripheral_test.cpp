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

const char* kNoBus = "unix:path=/nonexistent/zarvo-peripheral-test/bus";

RunResult run_peripheral(RunOptions options) {
    options.timeout = std::chrono::seconds(30);
    return testing_support::run_program(PERIPHERAL_BINARY, options);
}

// A D-Bus bus of the test's own, with nobody on it.
class EmptyBus {
  public:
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
        char* argv[] = {const_cast<char*>(DBUS_DAEMON), arg.data(), const_cast<char*>("--nofork"),
                        const_cast<char*>("--nopidfile"), nullptr};
        if (posix_spawn(&pid_, DBUS_DAEMON, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        address_ = "unix:path=" + socket;
    }
    ~EmptyBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    EmptyBus(const EmptyBus&) = delete;
    EmptyBus& operator=(const EmptyBus&) = delete;

    const std::string& address() const { return address_; }
    bool running() const { return pid_ > 0; }

  private:
    testing_support::TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

struct BadSetting {
    std::string name;
    std::string settings;
    std::string message;
};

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
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("zarvo-peripheral: ZARVO_SIM:"));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("D-Bus")));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Bad, PeripheralSettings,
    ::testing::Values(BadSetting{"AckOutOfRange", "ack=300", "ack"},
                      BadSetting{"Unknown", "bogus", "bogus"},
                      BadSetting{"Absent", "absent", "absent leaves no gimbal to serve"},
                      BadSetting{"UnwritableReport", "report=/nonexistent/dir/frames.json",
                                 "report=/nonexistent/dir/frames.json"}),
    [](const auto& info) { return info.param.name; });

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

TEST(Peripheral, NoSystemBusEndsAtOnce) {
    auto r =
        run_peripheral({.env = {{"DBUS_SYSTEM_BUS_ADDRESS", kNoBus}}, .unset_env = {"ZARVO_SIM"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.err, HasSubstr("zarvo-peripheral: no D-Bus system bus"));
}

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
