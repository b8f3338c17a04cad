// The built vizizaru without --simulate: every command over the BlueZ backend, with BlueZ and
// the gimbal mocked on a private bus.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "zarvo/duml.hpp"

namespace bluez_test {
namespace {

using namespace std::chrono_literals;
using testing_support::RunResult;

// The scan line the tests expect for the gimbal on every test bus: address, RSSI padded to a fixed
// width, name, then the advertised short service UUID in brackets. It is compared byte for byte,
// so any change to the column widths breaks it.
constexpr const char* kGimbalLine = "C0:FF:EE:00:00:01   -52 dBm  Zarvo-SC  [FFF0]";

// Runs the built program against this bus alone. DBUS_SYSTEM_BUS_ADDRESS points at the private
// bus, and ZARVO_SIM is removed from the child's environment so a value set in the test's own
// environment does not reach it. With `sockets` false, VIZIZARU_BLUEZ_NO_ACQUIRE=1 is added, which
// SocketsAndDbusMessagesCarryTheSame expects to move traffic from acquired sockets to D-Bus
// messages. The 60 s timeout bounds a run that hangs.
RunResult run(const BluezBus& bus, std::vector<std::string> args, bool sockets = true) {
    testing_support::RunOptions options;
    options.args = std::move(args);
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
    if (!sockets) options.env.push_back({"VIZIZARU_BLUEZ_NO_ACQUIRE", "1"});
    options.unset_env = {"ZARVO_SIM"};
    options.timeout = 60s;
    return testing_support::run_vizizaru(options);
}

// Matches whole lines only, not substrings, so the padded text lines must match exactly.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Keeps only the writes that decode as frames. A write that decode() rejects is skipped without
// notice, so every later count is a count of well-formed frames.
std::vector<zarvo::Frame> frames(const std::vector<std::vector<std::uint8_t>>& writes) {
    std::vector<zarvo::Frame> out;
    for (const auto& w : writes)
        if (auto f = zarvo::Frame::decode(w)) out.push_back(*f);
    return out;
}

TEST(BluezEndToEnd, ScanListsGimbalsInTextAndJson) {
    BluezBus bus(
        one_gimbal(R"({"address": "AA:BB:CC:DD:EE:01", "appear": "discovery", "rssi": -70,)"
                   R"( "uuids": ["0000fff0-0000-1000-8000-00805f9b34fb"]},)"
                   R"( {"address": "AA:BB:CC:DD:EE:02", "name": "Headphones", "rssi": -80})"));

    // The stderr text is compared exactly, including the single ellipsis character after "1 s".
    auto text = run(bus, {"scan", "--seconds", "1"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "scanning for 1 s\u2026\n");
    auto lines = text.out_lines();
    EXPECT_TRUE(has(lines, kGimbalLine)) << text.out;
    EXPECT_TRUE(has(lines, "AA:BB:CC:DD:EE:01   -70 dBm  (no name)  [FFF0]")) << text.out;
    EXPECT_EQ(lines.size(), 2u) << text.out;  // not the headphones

    // With --all, devices without the FFF0 service are listed too, and they show no bracketed
    // UUIDs.
    auto all = run(bus, {"scan", "--seconds", "1", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(has(all.out_lines(), "AA:BB:CC:DD:EE:02   -80 dBm  Headphones")) << all.out;

    // In JSON mode stderr must stay empty, so the progress line is printed only in text mode.
    auto json = run(bus, {"--json", "scan", "--seconds", "1"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    // ordered_json keeps the keys in the order the program printed them, so dump() below
    // reproduces that order (id, name, rssi, fff0) and the strings can be compared whole.
    auto array = nlohmann::ordered_json::parse(json.out);
    ASSERT_TRUE(array.is_array());
    ASSERT_EQ(array.size(), 2u) << json.out;
    // (In the order they were heard: the device heard during the first scan is known from
    // the start by now, like the gimbal.)
    std::vector<std::string> records;
    for (const auto& record : array) records.push_back(record.dump());
    // Sorting makes the comparison independent of the order in which devices were heard.
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{
                           R"({"id":"AA:BB:CC:DD:EE:01","name":null,"rssi":-70,"fff0":true})",
                           R"({"id":"C0:FF:EE:00:00:01","name":"Zarvo-SC","rssi":-52,"fff0":true})",
                       }));

    // Every scan was stopped again.
    auto history = bus.history();
    // Three runs above each start and stop one scan on hci0. Equal counts of 3 show that no run
    // left discovery running and none started it twice.
    EXPECT_EQ(std::count(history.begin(), history.end(), "StartDiscovery hci0"), 3);
    EXPECT_EQ(std::count(history.begin(), history.end(), "StopDiscovery hci0"), 3);
}

TEST(BluezEndToEnd, TelemetryStreamsTheAttitudeAndDisconnects) {
    BluezBus bus(one_gimbal());
    // The id is given in lower case, while the report below must show it in upper case, so the
    // address match has to ignore case.
    auto r = run(bus, {"--id", "c0:ff:ee:00:00:01", "telemetry", "--seconds", "1.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err_lines(), "connected to Zarvo-SC (C0:FF:EE:00:00:01)")) << r.err;
    auto lines = r.out_lines();
    ASSERT_GE(lines.size(), 3u) << r.out;  // pushes every 50 ms for 1.5 s
    // Every line must end with the attitude the mock reports: pan 10.0, tilt -5.0, roll 1.5, each
    // right-aligned in its column.
    for (const auto& line : lines)
        EXPECT_TRUE(line.ends_with(" s  pan    10.0  tilt    -5.0  roll     1.5")) << line;

    // This second run uses the same bus without --id, so history() below covers both runs.
    auto json = run(bus, {"--json", "telemetry", "--seconds", "1"});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_FALSE(json.out_lines().empty());
    auto first = nlohmann::json::parse(json.out_lines().front());
    EXPECT_EQ(first["pan"], 10.0);
    EXPECT_EQ(first["tilt"], -5.0);
    EXPECT_EQ(first["roll"], 1.5);

    auto history = bus.history();
    // One Disconnect per run, two runs: the link is released even after a run that ends normally.
    EXPECT_EQ(std::count(history.begin(), history.end(), "Disconnect C0:FF:EE:00:00:01"), 2);
    // Notifications on FFF4 go through AcquireNotify by default, which is the socket path.
    EXPECT_TRUE(has(history, "AcquireNotify 0000fff4-0000-1000-8000-00805f9b34fb"));
}

// Telemetry and speed through the sockets of AcquireNotify and AcquireWrite, and with
// VIZIZARU_BLUEZ_NO_ACQUIRE through D-Bus messages: the same lines and frames either way, and
// the verbose trace says which way was taken.
TEST(BluezEndToEnd, SocketsAndDbusMessagesCarryTheSame) {
    // A fresh bus for each mode, so written() and history() hold only that mode's two runs.
    for (bool sockets : {true, false}) {
        SCOPED_TRACE(sockets ? "sockets" : "VIZIZARU_BLUEZ_NO_ACQUIRE=1");
        BluezBus bus(one_gimbal());
        auto t = run(bus, {"--verbose", "telemetry", "--seconds", "1"}, sockets);
        ASSERT_EQ(t.status, 0) << t.err;
        ASSERT_GE(t.out_lines().size(), 3u) << t.out;
        for (const auto& line : t.out_lines())
            EXPECT_TRUE(line.ends_with(" s  pan    10.0  tilt    -5.0  roll     1.5")) << line;
        EXPECT_TRUE(has(t.err_lines(),
                        sockets ? "BlueZ: notifications of FFF4 through a socket (AcquireNotify, "
                                  "MTU 247)"
                                : "BlueZ: notifications of FFF4 as D-Bus signals (StartNotify; "
                                  "sockets turned off)"))
            << t.err;

        auto s = run(bus, {"--verbose", "speed", "--pan", "20", "--seconds", "0.5"}, sockets);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(has(s.err_lines(),
                        sockets ? "BlueZ: writes to FFF5 through a socket (AcquireWrite, MTU 247)"
                                : "BlueZ: writes to FFF5 as D-Bus calls (WriteValue; sockets "
                                  "turned off)"))
            << s.err;
        // Only frames with command 04/0c are kept, which are the speed and stop frames. A stop
        // frame has a payload of seven zero bytes.
        auto sent = frames(bus.written(kGimbal));
        std::erase_if(sent, [](const zarvo::Frame& f) { return f.command() != "04/0c"; });
        const std::vector<std::uint8_t> stop(7, 0);
        // At least six frames are needed so that some frame comes before the five stop frames
        // checked next.
        ASSERT_GE(sent.size(), 6u);
        EXPECT_TRUE(std::all_of(sent.end() - 5, sent.end(),
                                [&](const zarvo::Frame& f) { return f.payload == stop; }));
        auto history = bus.history();
        // Counts WriteValue calls on FFF5, the one characteristic these runs write to.
        const auto writes = std::count_if(history.begin(), history.end(), [](const auto& h) {
            return h.starts_with("WriteValue 0000fff5");
        });
        // Through the socket: not one D-Bus call per frame (the heartbeats of the telemetry
        // run went the same way).
        if (sockets)
            EXPECT_EQ(writes, 0);
        else
            EXPECT_GE(writes, static_cast<long>(sent.size()));
    }
}

TEST(BluezEndToEnd, MoveIsAcknowledged) {
    BluezBus bus(one_gimbal());
    auto r = run(bus, {"--json", "move", "--pan", "30", "--tilt", "-10", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.out_lines();
    // Exactly two JSON lines are expected, the acknowledgement and then the end event, with keys
    // in the order shown.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], R"({"ack":"accepted","event":"moving"})");
    EXPECT_EQ(lines[1],
              R"({"attitude":{"pan":30.0,"roll":1.5,"tilt":-10.0},"event":"end","status":"done"})");

    auto moves = frames(bus.written(kGimbal));
    std::erase_if(moves, [](const zarvo::Frame& f) { return f.command() != "04/14"; });
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves[0].flags, 0x40);  // asks for the acknowledgement
}

TEST(BluezEndToEnd, SpeedRunEndsWithStopFrames) {
    BluezBus bus(one_gimbal());
    auto r = run(bus, {"speed", "--pan", "20", "--seconds", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind(…, 0) == 0 is a prefix test: the last stdout line must begin with "done".
    EXPECT_EQ(r.out_lines().back().rfind("done", 0), 0u) << r.out;

    auto sent = frames(bus.written(kGimbal));
    std::erase_if(sent, [](const zarvo::Frame& f) { return f.command() != "04/0c"; });
    ASSERT_GE(sent.size(), 6u);
    const std::vector<std::uint8_t> stop(7, 0);
    // The speed frames, then exactly five stop frames.
    auto first_stop = std::find_if(sent.begin(), sent.end(),
                                   [&](const zarvo::Frame& f) { return f.payload == stop; });
    // At least one speed frame must come before the first stop frame.
    EXPECT_GE(first_stop - sent.begin(), 1);
    EXPECT_EQ(sent.end() - first_stop, 5);
    // Each frame before the first stop must have 0x80 as its seventh payload byte.
    for (auto it = sent.begin(); it != first_stop; ++it) EXPECT_EQ(it->payload[6], 0x80);
    // Written without response, every one.
    for (const auto& h : bus.history())
        if (h.rfind("WriteValue", 0) == 0) {
            // Each WriteValue record must end in " command", the write type the mock logs for
            // writes without response.
            EXPECT_TRUE(h.ends_with(" command")) << h;
        }
}

TEST(BluezEndToEnd, GimbalSwitchedOffMidRun) {
    // The mock parameter "drop_after_writes": 12 is set on this device, and the run targets it by
    // --id.
    BluezBus bus(one_gimbal(R"({"address": "AA:00:00:00:00:07", "name": "Zarvo-SC 2",)"
                            R"( "drop_after_writes": 12})"));
    // 30 s of driving is asked for against run()'s 60 s timeout, so timed_out false together with
    // status 1 shows the run ended on the link loss, not on the clock.
    auto r = run(bus, {"--id", "AA:00:00:00:00:07", "speed", "--pan", "20", "--seconds", "30"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err_lines().back(), "vizizaru: the gimbal disconnected") << r.err;
    // Even after the disconnect, the last stdout line must begin with "stopped".
    EXPECT_EQ(r.out_lines().back().rfind("stopped", 0), 0u) << r.out;
}

// Runs that end with an error before any work on the gimbal (each report begins so).
TEST(BluezEndToEnd, RunsThatEndWithAnError) {
    struct Case {
        const char* what;
        std::string parameters;
        std::vector<std::string> args;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"adapter off",
         R"({"adapters": [{"name": "hci0", "powered": false}]})",
         {"telemetry", "--seconds", "1"},
         "vizizaru: Bluetooth: Bluetooth is off"},
        {"adapter off, scan",
         R"({"adapters": [{"name": "hci0", "powered": false}]})",
         {"scan", "--seconds", "1"},
         "vizizaru: Bluetooth: Bluetooth is off"},
        {"no adapter",
         R"({"adapters": []})",
         {"scan"},
         "vizizaru: Bluetooth: no Bluetooth adapter"},
        {"adapter switched off while scanning",
         R"({"adapters": [{"name": "hci0", "off_after_ms": 200}]})",
         {"scan", "--seconds", "20"},
         "vizizaru: Bluetooth: Bluetooth turned off"},
        {"FFF4 and FFF5 in another service",
         R"({"devices": [{"address": "C0:FF:EE:00:00:01", "name": "Zarvo-SC", "layout": "elsewhere"}]})",
         {"telemetry", "--seconds", "1"},
         "vizizaru: GATT: Zarvo-SC has no FFF0 service with FFF4 and FFF5"},
        {"no GATT services of its own",
         R"({"devices": [{"address": "C0:FF:EE:00:00:01", "name": "Zarvo-SC", "layout": "none"}]})",
         {"move", "--pan", "10", "--seconds", "1"},
         "vizizaru: GATT: Zarvo-SC has no FFF0 service with FFF4 and FFF5"},
        {"BlueZ refuses the connection",
         R"({"devices": [{"address": "C0:FF:EE:00:00:01", "name": "Zarvo-SC",)"
         R"( "connect_error": "org.bluez.Error.NotPermitted"}]})",
         {"telemetry"},
         "vizizaru: Bluetooth: permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BluezBus bus(c.parameters);
        auto args = c.args;
        // "--scan-timeout 3" is put before the command so that cases in which the gimbal is never
        // found still end quickly.
        args.insert(args.begin(), {"--scan-timeout", "3"});
        auto r = run(bus, args);
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_FALSE(r.err_lines().empty());
        // A prefix check: the report may go on past the expected text.
        EXPECT_TRUE(r.err_lines().back().starts_with(c.report)) << r.err;
        // Only the "layout" cases reach a connection before failing, on the missing FFF0/FFF4/FFF5
        // layout, so only they must show a Disconnect.
        if (c.parameters.find("layout") != std::string::npos) {
            // The device was let go again.
            EXPECT_TRUE(has(bus.history(), "Disconnect C0:FF:EE:00:00:01"));
        }
    }
}

// No system bus, or no BlueZ on it: the run ends at once saying which, and points at
// --simulate.
TEST(BluezEndToEnd, NoBusOrNoBluez) {
    // Empty parameters give a bus with no mock, so nothing owns org.bluez on it.
    BluezBus empty("");
    struct Case {
        std::string address;
        std::string begins;
    };
    // One address where no bus listens, and one bus that has no BlueZ; the two reports must
    // differ.
    const Case cases[] = {
        {no_bus_address(), "vizizaru: Bluetooth: no D-Bus system bus ("},
        {empty.address(), "vizizaru: Bluetooth: BlueZ is not running on the D-Bus system bus ("},
    };
    for (const auto& c : cases) {
        // Both a scan and a connecting command must fail the same way.
        for (auto args : {std::vector<std::string>{"scan"}, {"telemetry"}}) {
            // The options are built here rather than through run(), because the first case needs
            // an address that belongs to no BluezBus.
            testing_support::RunOptions options;
            options.args = args;
            options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", c.address}};
            options.timeout = 30s;
            auto r = testing_support::run_vizizaru(options);
            EXPECT_EQ(r.status, 1) << r.err;
            ASSERT_FALSE(r.err_lines().empty());
            const auto report = r.err_lines().back();
            EXPECT_EQ(report.rfind(c.begins, 0), 0u) << report;
            // Each report must also mention --simulate.
            EXPECT_NE(report.find("--simulate"), std::string::npos) << report;
        }
    }
}

}  // namespace
}  // namespace bluez_test
