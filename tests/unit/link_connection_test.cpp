/*
 * Drives Zarvo::connect against fake BLE objects and checks the whole connection lifecycle.
 * Connect scans for a matching device, connects, finds FFF4 and FFF5 in the FFF0 service,
 * subscribes to FFF4 and then starts a once-a-second heartbeat written to the gimbal.
 * Notifications on FFF4 are reassembled into frames that update the attitude reading. Each failure
 * path, the cancel paths, the loss of the link through notifications, adapter events or a failed
 * heartbeat, and dropping the connection object are checked for the error text and for how often
 * the library's disconnect is called.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/src/link_state.hpp"
#include "fake_ble.hpp"
#include "link_test_support.hpp"
#include "zarvo/duml.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/link.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::Frame;
using zarvo::Selector;
using zarvo::Zarvo;

// The gimbal's id in lower case. One test selects it in upper case to show that id matching
// ignores case.
const std::string kGimbalId = "00000000-0000-4000-8000-5a4152564f01";

// Builds a characteristic with the given 16-bit UUID inside the given 16-bit service. The
// remaining fields are left zero or empty.
ble::Characteristic characteristic(std::uint16_t uuid, std::uint16_t service) {
    return {ble::uuid16(uuid), ble::uuid16(service), 0, {}};
}

// Encodes a 04/05 push frame from 0x04 to 0x02, with three little-endian int16 values in the order
// tilt, roll, pan. For example, tilt 10, roll -10 and pan 900 give 0A 00 F6 FF 84 03, which reads
// back as pan 90.0, tilt 1.0, roll -1.0: each raw value divided by ten.
std::vector<std::uint8_t> push_bytes(std::uint16_t seq, std::int16_t tilt, std::int16_t roll,
                                     std::int16_t pan) {
    Frame f;
    f.sender = 0x04;
    f.receiver = 0x02;
    f.seq = seq;
    f.cmd_set = 0x04;
    f.cmd_id = 0x05;
    // Low byte first. For -10 that is F6 then FF.
    for (std::int16_t v : {tilt, roll, pan}) {
        f.payload.push_back(static_cast<std::uint8_t>(v & 0xFF));
        f.payload.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    return f.encode();
}

class LinkConnection : public ::testing::Test {
  protected:
    // Sets up one manager with one adapter that knows one peripheral under kGimbalId: named
    // Zarvo-SC, RSSI -58, advertising FFF0, with FFF4 and FFF5 inside FFF0 among its GATT
    // characteristics. Starting a scan announces it as discovered, so a default connect finds it
    // without any further setup.
    LinkConnection() {
        adapter = std::make_shared<fake::Adapter>(runner.background());
        manager = std::make_shared<fake::Manager>();
        manager->adapters_listed = {adapter};
        gimbal = std::make_shared<fake::Peripheral>(runner.background(), kGimbalId);
        ble::PeripheralProperties props;
        props.local_name = "Zarvo-SC";
        props.rssi = -58;
        props.services = {ble::uuid16(0xfff0)};
        gimbal->set_properties({props});
        gimbal->gatt = {characteristic(0x2a00, 0x1800), characteristic(0xfff4, 0xfff0),
                        characteristic(0xfff5, 0xfff0)};
        adapter->add(gimbal);
        // The events replayed when a scan starts. Without them, the scan sees only the adapter's
        // known peripherals, and none are set here.
        adapter->on_start = {fake::discovered(kGimbalId)};
    }
    // Called in the destructor body, so it runs before any member, the runner included, is
    // destroyed.
    ~LinkConnection() override {
        gimbal->release();
        manager->release();
    }

    // Runs Zarvo::connect to completion on the runner. By default it looks for any Zarvo-looking
    // device, scans for 5 s, has no trace and uses a Cancel that nobody fires.
    zarvo::Result<Zarvo> connect(Selector selector = {}, zarvo::Duration scan = 5s,
                                 zarvo::FrameTrace trace = {}, zarvo::Cancel cancel = {}) {
        zarvo::ConnectOptions options{.selector = std::move(selector),
                                      .scan_timeout = scan,
                                      .trace = std::move(trace),
                                      .cancel = std::move(cancel)};
        return runner.run(Zarvo::connect(manager, runner.background(), std::move(options)));
    }

    // Waits by running a timed task on the runner, so the connection's own tasks keep running
    // while the test waits.
    void sleep(std::chrono::milliseconds d) { runner.run(link_test::sleep_for(d)); }

    // The frames the gimbal received, decoded.
    std::vector<Frame> received_frames() {
        // Every write to the gimbal must decode as exactly one whole frame. A write that does not
        // decode fails the test and is left out of the result.
        std::vector<Frame> frames;
        for (const auto& bytes : gimbal->writes()) {
            auto f = Frame::decode(bytes);
            EXPECT_TRUE(f.has_value());
            if (f) frames.push_back(*f);
        }
        return frames;
    }

    link_test::Runner runner;
    std::shared_ptr<fake::Adapter> adapter;
    std::shared_ptr<fake::Manager> manager;
    std::shared_ptr<fake::Peripheral> gimbal;
};

TEST_F(LinkConnection, ConnectsSubscribesAndBeatsOnceASecondUntilDisconnected) {
    auto conn = connect();
    ASSERT_TRUE(conn) << conn.error().display();
    // Found holds id, name, RSSI and whether FFF0 is advertised, all taken from the peripheral's
    // properties.
    EXPECT_EQ(conn->device(), (zarvo::Found{kGimbalId, "Zarvo-SC", -58, true}));
    // Only FFF4 is subscribed. FFF5 is the characteristic that gets written.
    EXPECT_EQ(gimbal->subscribed(), (std::vector<ble::Uuid>{ble::uuid16(0xfff4)}));
    EXPECT_TRUE(conn->is_connected());
    EXPECT_EQ(conn->received(), 0u);  // the gimbal sent nothing during the wait
    EXPECT_FALSE(conn->attitude());

    // A beat at once and then one every second gives three beats in 2.2 s. The upper bound of five
    // leaves room for timing slack but still catches a burst of beats.
    sleep(2200ms);
    auto beats = received_frames();
    // The first heartbeat at once, then one a second (fewer on a slow machine, never a burst).
    ASSERT_GE(beats.size(), 3u);
    EXPECT_LE(beats.size(), 5u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        // Each beat must equal a heartbeat built with its own seq, so seq is the only thing that
        // varies. The cast lets consecutive numbers wrap past 65535.
        EXPECT_EQ(beats[i], zarvo::gimbal::heartbeat(beats[i].seq));
        if (i > 0) {
            EXPECT_EQ(beats[i].seq, static_cast<std::uint16_t>(beats[i - 1].seq + 1));
        }
    }

    runner.run(conn->disconnect());
    // Disconnect asks the library exactly once and clears is_connected.
    EXPECT_EQ(gimbal->disconnects(), 1);
    EXPECT_FALSE(conn->is_connected());
    runner.run(conn->closed());  // at once on a closed connection
    // A watcher taken on a closed connection reports no change instead of waiting forever.
    auto watch = conn->watch_attitude();
    EXPECT_FALSE(runner.run(watch.changed()));

    // No writes at all in the next 1.2 s proves that disconnect stopped the heartbeat task.
    const auto after = gimbal->writes().size();
    sleep(1200ms);
    EXPECT_EQ(gimbal->writes().size(), after);
}

TEST_F(LinkConnection, FramesAreReassembledAcrossNotificationsAndOnlyFff4Counts) {
    auto bytes = push_bytes(1, 10, -10, 900);
    // The first five bytes arrive as one notification and the rest as another, so the frame must
    // be buffered across notifications.
    const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 5);
    const std::vector<std::uint8_t> tail(bytes.begin() + 5, bytes.end());
    // The notifications delivered as soon as FFF4 is subscribed, in this order. Leading junk is
    // skipped. A whole frame on FFF3 is ignored. The tail comes under the full 128-bit upper-case
    // form of FFF4 and still counts as FFF4.
    gimbal->on_subscribe = {{ble::uuid16(0xfff4), {0x01, 0x02}},  // junk before the frame
                            {ble::uuid16(0xfff4), head},
                            {ble::uuid16(0xfff3), push_bytes(2, 0, 0, 0)},
                            {"0000FFF4-0000-1000-8000-00805F9B34FB", tail}};
    auto conn = connect();
    ASSERT_TRUE(conn) << conn.error().display();
    // One frame counted: the reassembled push. Neither the junk nor the FFF3 frame counts.
    EXPECT_EQ(conn->received(), 1u);
    auto reading = conn->attitude();
    ASSERT_TRUE(reading);
    // The values pushed were tilt 10, roll -10 and pan 900, read as pan 90.0, tilt 1.0, roll -1.0.
    EXPECT_EQ(reading->attitude, (zarvo::Attitude{90.0, 1.0, -1.0}));

    // A watcher sees only pushes after it was taken.
    auto watch = conn->watch_attitude();
    // A raw pan of 450 reads as 45.0.
    gimbal->notify(ble::uuid16(0xfff4), push_bytes(3, 0, 0, 450));
    EXPECT_TRUE(runner.run(watch.changed()));
    EXPECT_DOUBLE_EQ(watch.borrow_and_update()->attitude.pan, 45.0);
    runner.run(conn->disconnect());
}

TEST_F(LinkConnection, NoMatchingDeviceNamesTheTargetAndTheScanTime) {
    // Only the other device is announced. The fixture's gimbal stays unseen because nothing
    // reports it and the adapter has no known peripherals.
    adapter->on_start = {fake::discovered("AA:BB:CC")};
    auto speaker = std::make_shared<fake::Peripheral>(runner.background(), "AA:BB:CC");
    adapter->add(speaker);
    // The scan time is printed in whole seconds: 500 ms and 200 ms print as 0 s, 700 ms as 1 s.
    // When a selector has an id, the message names only the id, even if a name is given too. The
    // id "AA:BB" is only a prefix of the speaker's "AA:BB:CC", so it does not match.
    struct Case {
        Selector selector;
        zarvo::Duration scan;
        std::string message;
    } cases[] = {
        {{},
         500ms,
         "no a Zarvo (a device advertising FFF0 or named Zarvo) found in 0 s; is the gimbal on "
         "and not connected to the Zarvo app? (`vizizaru scan --all` lists everything nearby)"},
        {{"AA:BB", "Zarvo"},
         700ms,
         "no device AA:BB found in 1 s; is the gimbal on and not connected to the Zarvo app? "
         "(`vizizaru scan --all` lists everything nearby)"},
        {{{}, "nothing like it"},
         200ms,
         "no a device named like \"nothing like it\" found in 0 s; is the gimbal on and not "
         "connected to the Zarvo app? (`vizizaru scan --all` lists everything nearby)"},
    };
    for (const auto& c : cases) {
        auto conn = connect(c.selector, c.scan);
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().is(zarvo::Error::Kind::NotFound));
        EXPECT_EQ(conn.error().display(), c.message);
    }
    // The gimbal was never seen, so nothing was connected and nothing needs a disconnect.
    EXPECT_EQ(gimbal->disconnects(), 0);
}

TEST_F(LinkConnection, ASelectorByIdInUpperCaseFindsTheDevice) {
    // The device id is lower case; the selector gives it in upper case.
    auto conn = connect({"00000000-0000-4000-8000-5A4152564F01", std::nullopt});
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(conn->device().id, kGimbalId);
    runner.run(conn->disconnect());
}

TEST_F(LinkConnection, EveryFailureAfterConnectingDisconnectsThePeripheral) {
    // The library's failures are shown as "Bluetooth: " followed by the failure text. NotConnected
    // during connect is shown as the gimbal having disconnected. GATT that lacks FFF4 and FFF5
    // inside FFF0 is named by the device's label, which is its id when it has no name. Whatever
    // failed, the device must be disconnected exactly once and never written to.
    struct Case {
        const char* what;
        std::function<void(fake::Peripheral&)> setup;
        std::string display;
    } cases[] = {
        {"connect fails",
         [](auto& p) { p.connect_failure = ble::Failure::of(ble::Failure::Kind::DeviceNotFound); },
         "Bluetooth: Device not found"},
        {"connect finds it gone",
         [](auto& p) { p.connect_failure = ble::Failure::of(ble::Failure::Kind::NotConnected); },
         "the gimbal disconnected"},
        {"discovery fails",
         [](auto& p) {
             p.discover_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "discovery");
         },
         "Bluetooth: Runtime Error: discovery"},
        {"characteristics unreadable",
         [](auto& p) {
             p.characteristics_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "list");
         },
         "Bluetooth: Runtime Error: list"},
        {"FFF4 and FFF5 in another service",
         [](auto& p) {
             p.gatt = {characteristic(0xfff4, 0xfff1), characteristic(0xfff5, 0xfff1)};
         },
         "GATT: Zarvo-SC has no FFF0 service with FFF4 and FFF5"},
        {"FFF5 missing",
         [](auto& p) {
             p.gatt = {characteristic(0xfff4, 0xfff0), characteristic(0xfff6, 0xfff0)};
         },
         "GATT: Zarvo-SC has no FFF0 service with FFF4 and FFF5"},
        {"nameless device without the service",
         [](auto& p) {
             ble::PeripheralProperties props;
             props.services = {ble::uuid16(0xfff0)};
             p.set_properties({props});
             p.gatt = {};
         },
         "GATT: " + kGimbalId + " has no FFF0 service with FFF4 and FFF5"},
        {"notifications unavailable",
         [](auto& p) {
             p.notifications_failure = ble::Failure::of(ble::Failure::Kind::NotSupported, "notify");
         },
         "Bluetooth: The operation is not supported: notify"},
        {"subscription refused",
         [](auto& p) {
             p.subscribe_failure = ble::Failure::of(ble::Failure::Kind::PermissionDenied);
         },
         "Bluetooth: permission denied: allow Bluetooth for this app (or the terminal running "
         "vizizaru) in System Settings > Privacy & Security > Bluetooth"},
    };
    for (const auto& c : cases) {
        // A new device under the gimbal's id for each case. Its disconnect count of one shows that
        // this device, not the fixture's, is the one connected.
        auto device = std::make_shared<fake::Peripheral>(runner.background(), kGimbalId);
        ble::PeripheralProperties props;
        props.local_name = "Zarvo-SC";
        props.services = {ble::uuid16(0xfff0)};
        device->set_properties({props});
        device->gatt = {characteristic(0xfff4, 0xfff0), characteristic(0xfff5, 0xfff0)};
        c.setup(*device);
        adapter->add(device);
        auto conn = connect();
        ASSERT_FALSE(conn) << c.what;
        EXPECT_EQ(conn.error().display(), c.display) << c.what;
        EXPECT_EQ(device->disconnects(), 1) << c.what;
        EXPECT_TRUE(device->writes().empty()) << c.what;
    }
}

TEST_F(LinkConnection, CtrlCWhileConnectingAbandonsTheConnectAndDisconnects) {
    // The connect call never completes, so only the cancel can end the attempt.
    gimbal->hang_connect = true;
    zarvo::Cancel cancel;
    // The lambda holds a copy of cancel. The connect still ends as Cancelled, so firing a copy
    // reaches the connect that holds the original.
    std::thread firer([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto conn = connect({}, 5s, {}, cancel);
    firer.join();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(zarvo::Error::Kind::Cancelled));
    // The peripheral is disconnected even though its connect never finished.
    EXPECT_EQ(gimbal->disconnects(), 1);
}

TEST_F(LinkConnection, CtrlCWhileScanningEndsWithNothingToDisconnect) {
    // With no events and a 30 s scan, only the cancel that was already fired can end the scan.
    adapter->on_start.clear();
    zarvo::Cancel cancel;
    cancel.cancel();
    auto conn = connect({}, 30s, {}, cancel);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(zarvo::Error::Kind::Cancelled));
    // Cancelled during the scan, before any device was chosen, so there is nothing to disconnect.
    EXPECT_EQ(gimbal->disconnects(), 0);
}

TEST_F(LinkConnection, TheEndOfTheNotificationsMarksTheConnectionGone) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    // Ending the FFF4 notification stream is enough for closed() to complete and for is_connected
    // to turn false.
    gimbal->end_notifications();
    runner.run(conn->closed());
    EXPECT_FALSE(conn->is_connected());
    EXPECT_EQ(gimbal->disconnects(), 0);  // only disconnect() asks the library
    runner.run(conn->disconnect());
    EXPECT_EQ(gimbal->disconnects(), 1);
}

TEST_F(LinkConnection, TheWatcherReactsOnlyToThisPeripheralsDisconnection) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    // A disconnection of another id and an update for this id both leave the connection up.
    adapter->emit(fake::disconnected("someone-else"));
    adapter->emit(fake::updated(kGimbalId));
    sleep(100ms);
    EXPECT_TRUE(conn->is_connected());
    adapter->emit(fake::disconnected(kGimbalId));
    runner.run(conn->closed());
    EXPECT_FALSE(conn->is_connected());
}

TEST_F(LinkConnection, WithoutAdapterEventsTheConnectionRunsWithoutAWatcher) {
    adapter->events_failure = ble::Failure::of(ble::Failure::Kind::Runtime, "no events");
    // The first events() call, made by the scan, works. The second call, made for the
    // disconnection watcher, fails, and connect still succeeds.
    adapter->events_working_calls = 1;  // the scan's stream works, the watcher's does not
    auto conn = connect();
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_TRUE(conn->is_connected());
    runner.run(conn->disconnect());
}

TEST_F(LinkConnection, AHeartbeatThatFindsTheLinkGoneEndsTheConnection) {
    // Every write fails with NotConnected, starting with the first heartbeat.
    gimbal->fail_writes_from(0, ble::Failure::of(ble::Failure::Kind::NotConnected));
    link_test::TraceLines trace;
    auto conn = connect({}, 5s, trace.sink());
    ASSERT_TRUE(conn);
    runner.run(conn->closed());
    sleep(1200ms);
    const std::string err = trace.text();
    EXPECT_FALSE(conn->is_connected());
    // One trace line and one failure line: the heartbeat ended after its first failure.
    EXPECT_EQ(err.find("tx 02->e5 seq "), 0u) << err;
    const auto failure = err.find("heartbeat: the gimbal disconnected\n");
    ASSERT_NE(failure, std::string::npos) << err;
    // Only one heartbeat failure line is written: that failure ends the connection, so no later
    // beat tries again.
    EXPECT_EQ(err.find("heartbeat:", failure + 1), std::string::npos) << err;
    EXPECT_EQ(err.find("tx ", 1), std::string::npos) << err;
}

// Without a trace the library writes nothing of its own, to standard error or elsewhere.
TEST_F(LinkConnection, OtherHeartbeatFailuresAreQuietUnlessTracedAndTheBeatGoesOn) {
    // The same run once without and once with a trace. In both runs standard error must stay
    // empty.
    for (bool verbose : {false, true}) {
        auto device = std::make_shared<fake::Peripheral>(runner.background(), kGimbalId);
        ble::PeripheralProperties props;
        props.local_name = "Zarvo-SC";
        props.services = {ble::uuid16(0xfff0)};
        device->set_properties({props});
        device->gatt = {characteristic(0xfff4, 0xfff0), characteristic(0xfff5, 0xfff0)};
        // The first write succeeds and every later write fails with a non-disconnect error.
        device->fail_writes_from(1, ble::Failure::of(ble::Failure::Kind::Runtime, "busy"));
        adapter->add(device);
        link_test::TraceLines trace;
        testing::internal::CaptureStderr();
        auto conn = connect({}, 5s, verbose ? trace.sink() : zarvo::FrameTrace{});
        ASSERT_TRUE(conn);
        sleep(1300ms);  // the first beat is written, the second fails
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(conn->is_connected());
        // Only the successful write is recorded. The failed second beat neither ends the
        // connection nor stops the heartbeat.
        EXPECT_EQ(device->writes().size(), 1u);
        EXPECT_EQ(err, "");
        if (verbose) {
            // With a trace, the failure appears there as a "heartbeat: " line carrying the error
            // text.
            EXPECT_NE(trace.text().find("heartbeat: Bluetooth: Runtime Error: busy\n"),
                      std::string::npos)
                << trace.text();
        }
        runner.run(conn->disconnect());
    }
}

TEST_F(LinkConnection, DroppingAConnectionStopsItsTasksWithoutDisconnecting) {
    {
        // The connection object is destroyed at the end of this block without disconnect being
        // called.
        auto conn = connect();
        ASSERT_TRUE(conn);
    }
    const auto written = gimbal->writes().size();
    // A push after the drop must not be handled, and only the write count is checked afterwards.
    gimbal->notify(ble::uuid16(0xfff4), push_bytes(1, 0, 0, 0));
    sleep(1300ms);
    // At most one more write, from a beat already under way when the object was destroyed. The
    // zero disconnect count shows that dropping never asks the library to disconnect.
    EXPECT_LE(gimbal->writes().size(), written + 1);  // at most a beat already under way
    EXPECT_EQ(gimbal->disconnects(), 0);
}

TEST_F(LinkConnection, WriteFrameEncodesTracesAndWritesOnce) {
    link_test::TraceLines trace;
    // A Shared with sequence seed 0 and the trace sink. write_frame takes the frame as given and
    // uses Shared only for tracing here.
    zarvo::Shared shared(0, trace.sink());
    const Frame stop = zarvo::gimbal::stop(0x1234);
    auto written =
        runner.run(zarvo::write_frame(*gimbal, characteristic(0xfff5, 0xfff0), shared, stop));
    const std::string err = trace.text();
    ASSERT_TRUE(written);
    EXPECT_EQ(gimbal->writes(), (std::vector<std::vector<std::uint8_t>>{stop.encode()}));
    // The tx line shows the direction, sender->receiver, the seq in decimal padded to five columns
    // (0x1234 is 4660), the flags, cmd set/id and the payload. After the bar come the encoded
    // bytes, where the seq appears low byte first as 34 12.
    EXPECT_EQ(err,
              "tx 02->04 seq  4660 flags 00 cmd 04/0c [00 00 00 00 00 00 00]  | 55 14 04 6d 02 04 "
              "34 12 00 04 0c 00 00 00 00 00 00 00 3d 44\n");

    gimbal->fail_writes_from(0, ble::Failure::of(ble::Failure::Kind::NotConnected));
    auto failed =
        runner.run(zarvo::write_frame(*gimbal, characteristic(0xfff5, 0xfff0), shared, stop));
    ASSERT_FALSE(failed);
    // A write failure of NotConnected comes back as the Disconnected error kind.
    EXPECT_TRUE(failed.error().is(zarvo::Error::Kind::Disconnected));
}

}  // namespace
