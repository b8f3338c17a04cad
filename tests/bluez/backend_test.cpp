// The BlueZ backend through the Bluetooth LE interface, against BlueZ mocked on a private bus.

#include "backend_test.hpp"

#include <gmock/gmock.h>

#include <algorithm>

#include "errors.hpp"
#include "zarvo/duml.hpp"
#include "zarvo/gimbal.hpp"

namespace bluez_test {
namespace {

using namespace std::chrono_literals;
using ble::AdapterState;
using ble::CentralEvent;
using ble::Failure;

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The D-Bus errors a backend call may meet, and what the interface reports for each.
TEST(BluezFailures, DbusErrorsBecomeFailureKinds) {
    struct Case {
        const char* name;
        const char* message;
        Failure expected;
    };
    const Case cases[] = {
        {"org.bluez.Error.NotPermitted", "Write not permitted",
         Failure::of(Failure::Kind::PermissionDenied)},
        {"org.bluez.Error.NotAuthorized", "", Failure::of(Failure::Kind::PermissionDenied)},
        {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message",
         Failure::of(Failure::Kind::PermissionDenied)},
        {"org.bluez.Error.NotConnected", "Not Connected", Failure::of(Failure::Kind::NotConnected)},
        {"org.freedesktop.DBus.Error.NoReply", "Method call timed out", Failure::timed_out(250ms)},
        {"org.freedesktop.DBus.Error.Timeout", "", Failure::timed_out(250ms)},
        {"org.bluez.Error.Failed", "le-connection-abort-by-local",
         Failure::of(Failure::Kind::Other, "le-connection-abort-by-local")},
        {"org.bluez.Error.InProgress", "",
         Failure::of(Failure::Kind::Other, "org.bluez.Error.InProgress")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ble::bluez::failure_of(c.name, c.message, 250ms), c.expected) << c.name;
    }
    EXPECT_EQ(ble::bluez::failure_of("org.freedesktop.DBus.Error.NoReply", "", 250ms).message(),
              "Timed out after 250ms");
}

// Without a bus, without BlueZ on it, or without the right to talk to it, the backend does
// not start, and says which.
TEST(BluezOpen, SaysWhatIsMissing) {
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus_address().c_str(), 1);
        auto m = ble::bluez::open();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().missing, ble::bluez::Unavailable::Missing::SystemBus);
        EXPECT_TRUE(m.error().message().starts_with("no D-Bus system bus")) << m.error().message();
    }
    {
        BluezBus bus("");
        bus.use_in_this_process();
        auto m = ble::bluez::open();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().missing, ble::bluez::Unavailable::Missing::Bluez);
        EXPECT_TRUE(m.error().message().starts_with("BlueZ is not running")) << m.error().message();
    }
    {
        BluezBus bus(one_gimbal(), {.deny_bluez = true});
        bus.use_in_this_process();
        auto m = ble::bluez::open();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().missing, ble::bluez::Unavailable::Missing::Permission)
            << m.error().message();
    }
}

// A BlueZ that holds its name and never answers must not hold the start up for ever.
TEST(BluezOpen, SilentBluezEndsTheProbe) {
    BluezBus bus("");
    bus.start_silent_bluez();
    bus.use_in_this_process();
    auto m = ble::bluez::open({.probe_timeout = 300ms});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().missing, ble::bluez::Unavailable::Missing::Bluez);
}

TEST_F(BackendTest, AdaptersAndTheirPower) {
    struct Case {
        const char* adapters;
        std::size_t count;
        AdapterState first;
    };
    const Case cases[] = {
        {R"([])", 0, {}},
        {R"([{"name": "hci0", "powered": true}])", 1, AdapterState::PoweredOn},
        {R"([{"name": "hci0", "powered": false}])", 1, AdapterState::PoweredOff},
        // hci0 comes first, whatever order BlueZ lists them in.
        {R"([{"name": "hci1", "powered": true}, {"name": "hci0", "powered": false}])", 2,
         AdapterState::PoweredOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapters);
        start(std::string(R"({"adapters": )") + c.adapters + "}");
        auto adapters = await(manager_->adapters());
        ASSERT_TRUE(adapters);
        ASSERT_EQ(adapters->size(), c.count);
        if (c.count) {
            EXPECT_EQ(*await(adapters->front()->state()), c.first);
        }
        TearDown();
    }
}

TEST_F(BackendTest, PowerChangesAreEvents) {
    start(one_gimbal());
    auto adapter = first_adapter();
    auto events = *await(adapter->events());
    bus_->set_powered("hci0", false);
    for (;;) {
        auto e = await(events->next());
        ASSERT_TRUE(e);
        if (e->kind != CentralEvent::Kind::StateChanged) continue;
        EXPECT_EQ(e->state, AdapterState::PoweredOff);
        break;
    }
    EXPECT_EQ(*await(adapter->state()), AdapterState::PoweredOff);
}

TEST_F(BackendTest, ScanningFindsDevicesAndReadsThem) {
    start(
        one_gimbal(R"({"address": "AA:BB:CC:DD:EE:01", "appear": "discovery", "rssi": -70},)"
                   R"( {"address": "AA:BB:CC:DD:EE:02", "name": "Old headphones", "rssi": null})"));
    auto adapter = first_adapter();
    auto events = *await(adapter->events());
    ASSERT_TRUE(await(adapter->start_scan()));
    auto history = bus_->history();
    EXPECT_TRUE(has(history, "SetDiscoveryFilter hci0 DuplicateData=1 Transport=le"));
    EXPECT_TRUE(has(history, "StartDiscovery hci0"));

    // Known and in range: listed; known from long ago and not heard now: not listed. (The
    // device heard once scanning may be listed too, depending on when it is heard.)
    auto known = *await(adapter->peripherals());
    std::vector<std::string> ids;
    for (auto& p : known) ids.push_back(p->id());
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], kGimbal);
    EXPECT_FALSE(has(ids, "AA:BB:CC:DD:EE:02"));
    auto props = await(known[0]->properties());
    ASSERT_TRUE(props && *props);
    EXPECT_EQ((*props)->local_name, "Zarvo-SC");
    EXPECT_EQ((*props)->rssi, -52);
    EXPECT_EQ((*props)->services, std::vector<ble::Uuid>{ble::uuid16(0xfff0)});

    // Heard once scanning: discovered, found by its address in any letter case.
    std::string id;
    while (id.empty()) {
        auto e = await(events->next());
        ASSERT_TRUE(e);
        if (e->kind == CentralEvent::Kind::DeviceDiscovered) id = e->id;
    }
    EXPECT_EQ(id, "AA:BB:CC:DD:EE:01");
    auto nameless = await(adapter->peripheral("aa:bb:cc:dd:ee:01"));
    ASSERT_TRUE(nameless);
    EXPECT_EQ((*nameless)->id(), "AA:BB:CC:DD:EE:01");
    auto nameless_props = *await((*nameless)->properties());
    ASSERT_TRUE(nameless_props);
    // BlueZ calls it AA-BB-CC-DD-EE-01 for want of a name: that is no name.
    EXPECT_FALSE(nameless_props->local_name);
    EXPECT_FALSE(nameless_props->advertisement_name);
    EXPECT_EQ(nameless_props->rssi, -70);

    bus_->set_rssi(kGimbal, -40);
    for (;;) {
        auto e = await(events->next());
        ASSERT_TRUE(e);
        if (e->kind == CentralEvent::Kind::DeviceUpdated && e->id == kGimbal) break;
    }
    EXPECT_EQ((*await(known[0]->properties()))->rssi, -40);

    EXPECT_TRUE(await(adapter->stop_scan()));
    EXPECT_TRUE(has(bus_->history(), "StopDiscovery hci0"));
    auto missing = await(adapter->peripheral("00:11:22:33:44:55"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Failure::Kind::DeviceNotFound);
}

// The two ways to the gimbal's characteristics: the sockets of AcquireNotify and AcquireWrite
// where BlueZ offers them, StartNotify and WriteValue where it does not, refuses, or the caller
// turned the sockets off. Every test of this fixture runs each way.
struct Path {
    const char* name;
    const char* settings;            // the gimbal's, in the mock
    bool acquire;                    // the backend's option
    std::vector<std::string> calls;  // what BlueZ was asked
    std::vector<std::string> trace;  // what the backend said
};

const auto kFff4 = ble::uuid16(0xfff4);
const auto kFff5 = ble::uuid16(0xfff5);

const Path kPaths[] = {
    {"sockets",
     "",
     true,
     {"AcquireNotify " + kFff4, "AcquireWrite " + kFff5},
     {"BlueZ: notifications of FFF4 through a socket (AcquireNotify, MTU 247)",
      "BlueZ: writes to FFF5 through a socket (AcquireWrite, MTU 247)"}},
    {"not_offered",
     R"("acquire": false)",
     true,
     {"StartNotify " + kFff4, "WriteValue " + kFff5 + " command"},
     {"BlueZ: notifications of FFF4 as D-Bus signals (StartNotify; BlueZ offers no "
      "AcquireNotify for it)",
      "BlueZ: writes to FFF5 as D-Bus calls (WriteValue; BlueZ offers no AcquireWrite for it)"}},
    {"refused",
     R"("acquire_error": "org.bluez.Error.NotPermitted")",
     true,
     {"AcquireNotify " + kFff4, "StartNotify " + kFff4, "AcquireWrite " + kFff5,
      "WriteValue " + kFff5 + " command"},
     {"BlueZ: notifications of FFF4 as D-Bus signals (StartNotify; AcquireNotify refused: "
      "Permission denied)",
      "BlueZ: writes to FFF5 as D-Bus calls (WriteValue; AcquireWrite refused: Permission "
      "denied)"}},
    {"turned_off",
     "",
     false,
     {"StartNotify " + kFff4, "WriteValue " + kFff5 + " command"},
     {"BlueZ: notifications of FFF4 as D-Bus signals (StartNotify; sockets turned off)",
      "BlueZ: writes to FFF5 as D-Bus calls (WriteValue; sockets turned off)"}},
};

class EachPath : public BackendTest, public ::testing::WithParamInterface<Path> {
  protected:
    // The gimbal connected, its services discovered, its notifications open and FFF4
    // subscribed; the characteristics as listed.
    std::vector<ble::Characteristic> connect_and_subscribe(const std::string& more = "") {
        start(one_gimbal(more, GetParam().settings), {.acquire = GetParam().acquire});
        auto adapter = first_adapter();
        events_ = *await(adapter->events());
        gimbal_ = *await(adapter->peripheral(kGimbal));
        EXPECT_TRUE(await(gimbal_->connect()));
        EXPECT_TRUE(await(gimbal_->discover_services()));
        auto characteristics = *await(gimbal_->characteristics());
        notifications_ = *await(gimbal_->notifications());
        EXPECT_TRUE(await(gimbal_->subscribe(characteristics.at(1))));
        return characteristics;
    }

    void wait_for_disconnection() {
        for (;;) {
            auto e = await(events_->next());
            ASSERT_TRUE(e);
            if (e->kind == CentralEvent::Kind::DeviceDisconnected && e->id == kGimbal) return;
        }
    }

    ble::StreamPtr<CentralEvent> events_;
    ble::PeripheralPtr gimbal_;
    ble::StreamPtr<ble::Notification> notifications_;
};

INSTANTIATE_TEST_SUITE_P(Bluez, EachPath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Connect, the GATT layout, notifications and writes: one move acknowledged by the gimbal.
TEST_P(EachPath, ConnectSubscribeWriteAndHearTheAnswer) {
    auto characteristics = connect_and_subscribe();
    using namespace ble::property;
    const std::vector<ble::Characteristic> expected{
        {ble::uuid16(0x2a00), ble::uuid16(0x1800), kRead, {}},
        {kFff4, ble::uuid16(0xfff0), kNotify, {ble::uuid16(0x2902)}},
        {kFff5, ble::uuid16(0xfff0), kWriteWithoutResponse | kWrite, {}},
    };
    EXPECT_EQ(characteristics, expected);

    auto move = zarvo::gimbal::absolute(0x1234, {.pan = 30.0, .tilt = -10.0}, 2.0);
    ASSERT_TRUE(await(gimbal_->write_without_response(expected[2], move.encode())));

    // Attitude pushes, then (among them) the acknowledgement of the move.
    zarvo::StreamDecoder decoder;
    bool attitude = false, ack = false;
    while (!attitude || !ack) {
        auto n = await(notifications_->next());
        ASSERT_TRUE(n);
        EXPECT_EQ(n->uuid, kFff4);
        for (auto& f : decoder.push(n->value)) {
            if (f.command() == "04/05") attitude = true;
            if (f.command() == "04/14") {
                EXPECT_EQ(f.seq, 0x1234);
                EXPECT_EQ(f.flags, 0x80);
                EXPECT_EQ(f.payload, std::vector<std::uint8_t>{0x00});
                ack = true;
            }
        }
    }
    // A second write goes the way the first one found.
    auto again = zarvo::gimbal::absolute(0x1235, {.pan = 31.0}, 1.0);
    ASSERT_TRUE(await(gimbal_->write_without_response(expected[2], again.encode())));
    for (int i = 0; i < 200 && bus_->written(kGimbal).size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bus_->written(kGimbal),
              (std::vector<std::vector<std::uint8_t>>{move.encode(), again.encode()}));
    auto history = bus_->history();
    std::erase_if(history, [](const std::string& h) {
        return h.find("Notify ") == std::string::npos && h.find("Write") == std::string::npos;
    });
    auto calls = GetParam().calls;
    if (calls.back().starts_with("WriteValue")) calls.push_back(calls.back());  // one a write
    EXPECT_EQ(history, calls);
    EXPECT_EQ(trace(), GetParam().trace);

    ASSERT_TRUE(await(gimbal_->disconnect()));
    wait_for_disconnection();
    while (await(notifications_->next())) {
    }
    auto late = await(gimbal_->write_without_response(expected[2], move.encode()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Failure::Kind::NotConnected);
    EXPECT_TRUE(await(gimbal_->disconnect()));  // already so: nothing to do
}

// The gimbal switched off: the link's streams end and later GATT calls report the lost link.
TEST_P(EachPath, LostLinkEndsNotificationsAndFailsCalls) {
    auto characteristics = connect_and_subscribe();
    ASSERT_TRUE(await(notifications_->next()));
    ASSERT_TRUE(await(gimbal_->write_without_response(characteristics[2], {0x55})));

    bus_->drop_link(kGimbal);
    wait_for_disconnection();
    while (await(notifications_->next())) {
    }
    for (auto r :
         {await(gimbal_->write_without_response(characteristics[2], {0x55})),
          await(gimbal_->subscribe(characteristics[1])), await(gimbal_->discover_services())}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Failure::Kind::NotConnected);
    }
    auto again = await(gimbal_->notifications());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Failure::Kind::NotConnected);

    // A new link asks for its sockets anew.
    ASSERT_TRUE(await(gimbal_->connect()));
    ASSERT_TRUE(await(gimbal_->discover_services()));
    notifications_ = *await(gimbal_->notifications());
    ASSERT_TRUE(await(gimbal_->subscribe(characteristics[1])));
    ASSERT_TRUE(await(notifications_->next()));
    ASSERT_TRUE(await(gimbal_->write_without_response(characteristics[2], {0x56})));
    auto history = bus_->history();
    for (const auto& call : GetParam().calls)
        EXPECT_EQ(std::count(history.begin(), history.end(), call), 2) << call;
}

// BlueZ closing the sockets it handed out (bluetoothd's side of the link gone) ends the
// notifications as a lost link does, even before any property says so.
TEST_F(BackendTest, SocketsClosedByBluezEndTheNotifications) {
    start(one_gimbal());
    auto adapter = first_adapter();
    auto gimbal = *await(adapter->peripheral(kGimbal));
    ASSERT_TRUE(await(gimbal->connect()));
    ASSERT_TRUE(await(gimbal->discover_services()));
    auto characteristics = *await(gimbal->characteristics());
    auto notifications = *await(gimbal->notifications());
    ASSERT_TRUE(await(gimbal->subscribe(characteristics[1])));
    ASSERT_TRUE(await(notifications->next()));
    bus_->close_sockets(kGimbal);
    while (await(notifications->next())) {
    }
    auto said = trace();
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& l) {
        return l.ends_with("ended: the link is gone");
    })) << testing::PrintToString(said);
}

// The socket carries at most the MTU less the ATT header in one write; a longer value is
// refused whole, never cut. Writes made together while the socket is being acquired all wait
// for it and go through it.
TEST_F(BackendTest, SocketWritesHonourTheMtu) {
    start(one_gimbal("", R"("mtu": 23)"));
    auto adapter = first_adapter();
    auto gimbal = *await(adapter->peripheral(kGimbal));
    ASSERT_TRUE(await(gimbal->connect()));
    ASSERT_TRUE(await(gimbal->discover_services()));
    auto fff5 = (*await(gimbal->characteristics())).at(2);

    const std::vector<std::uint8_t> first(20, 0x01), second(5, 0x02), too_long(21, 0x03);
    auto early =
        asio::co_spawn(context_, gimbal->write_without_response(fff5, first), asio::use_future);
    ASSERT_TRUE(await(gimbal->write_without_response(fff5, second)));
    while (early.wait_for(0ms) != std::future_status::ready) context_.run_one_for(5ms);
    ASSERT_TRUE(early.get());
    auto refused = await(gimbal->write_without_response(fff5, too_long));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::Kind::Other);
    EXPECT_NE(refused.error().message().find("21 bytes is longer than the link carries (20 bytes "
                                             "at MTU 23)"),
              std::string::npos)
        << refused.error().message();
    for (int i = 0; i < 200 && bus_->written(kGimbal).size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_THAT(bus_->written(kGimbal), ::testing::UnorderedElementsAre(first, second));
    auto history = bus_->history();
    EXPECT_EQ(std::count(history.begin(), history.end(), "AcquireWrite " + kFff5), 1);
}

// Writes in a row, faster than BlueZ reads them: a write that finds the socket full waits
// until BlueZ has read, and every value arrives once, in order.
TEST_F(BackendTest, SocketWritesFasterThanBluezReadsAllArriveInOrder) {
    start(one_gimbal());
    auto adapter = first_adapter();
    auto gimbal = *await(adapter->peripheral(kGimbal));
    ASSERT_TRUE(await(gimbal->connect()));
    ASSERT_TRUE(await(gimbal->discover_services()));
    auto fff5 = (*await(gimbal->characteristics())).at(2);

    std::vector<std::vector<std::uint8_t>> sent;
    // (More than a socket's buffer holds of such small messages.)
    for (int i = 0; i < 2000; ++i) {
        sent.push_back({static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)});
        ASSERT_TRUE(await(gimbal->write_without_response(fff5, sent.back()))) << i;
    }
    for (int i = 0; i < 500 && bus_->written(kGimbal).size() < sent.size(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bus_->written(kGimbal), sent);
}

// BlueZ answering Connect with an error: each becomes its failure kind.
TEST_F(BackendTest, ConnectErrorsBecomeFailureKinds) {
    struct Case {
        const char* address;
        const char* error;
        Failure expected;
    };
    const Case cases[] = {
        {"AA:00:00:00:00:01", "org.bluez.Error.NotPermitted",
         Failure::of(Failure::Kind::PermissionDenied)},
        {"AA:00:00:00:00:02", "org.freedesktop.DBus.Error.AccessDenied",
         Failure::of(Failure::Kind::PermissionDenied)},
        {"AA:00:00:00:00:03", "org.bluez.Error.NotConnected",
         Failure::of(Failure::Kind::NotConnected)},
        {"AA:00:00:00:00:04", "org.bluez.Error.Failed",
         Failure::of(Failure::Kind::Other, "refused by the test")},
    };
    std::string devices;
    for (const auto& c : cases)
        devices += std::string(devices.empty() ? "" : ", ") + R"({"address": ")" + c.address +
                   R"(", "connect_error": ")" + c.error + R"("})";
    // And one that answers too late.
    devices += R"(, {"address": "AA:00:00:00:00:05", "connect_hang_ms": 1500})";
    start(R"({"devices": [)" + devices + "]}", {.connect_timeout = 200ms});
    auto adapter = first_adapter();
    for (const auto& c : cases) {
        auto device = *await(adapter->peripheral(c.address));
        auto r = await(device->connect());
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.expected) << c.error;
    }
    auto slow = *await(adapter->peripheral("AA:00:00:00:00:05"));
    auto r = await(slow->connect());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Failure::timed_out(200ms));
}

// Services resolved late are waited for; a link lost meanwhile ends the wait.
TEST_F(BackendTest, DiscoveryWaitsForResolvedServices) {
    start(one_gimbal(R"({"address": "AA:00:00:00:00:09", "resolve_ms": 300})"));
    auto adapter = first_adapter();
    auto late = *await(adapter->peripheral("AA:00:00:00:00:09"));
    ASSERT_TRUE(await(late->connect()));
    ASSERT_TRUE(await(late->discover_services()));
    EXPECT_EQ(await(late->characteristics())->size(), 3u);
    ASSERT_TRUE(await(late->disconnect()));

    ASSERT_TRUE(await(late->connect()));
    bus_->drop_link("AA:00:00:00:00:09");
    auto r = await(late->discover_services());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::NotConnected);
}

// BlueZ ending (bluetoothd stopped or crashed) ends every link and stream; when it comes back
// its adapters are there again.
TEST_F(BackendTest, BluezLeavingAndComingBack) {
    start(one_gimbal());
    auto adapter = first_adapter();
    auto events = *await(adapter->events());
    auto gimbal = *await(adapter->peripheral(kGimbal));
    ASSERT_TRUE(await(gimbal->connect()));
    ASSERT_TRUE(await(gimbal->discover_services()));
    auto notifications = *await(gimbal->notifications());

    bus_->stop_bluez();
    std::vector<CentralEvent::Kind> kinds;
    while (auto e = await(events->next())) kinds.push_back(e->kind);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], CentralEvent::Kind::DeviceDisconnected);
    EXPECT_EQ(kinds.back(), CentralEvent::Kind::StateChanged);
    EXPECT_FALSE(await(notifications->next()));
    EXPECT_TRUE(await(manager_->adapters())->empty());
    auto r = await(gimbal->connect());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::DeviceNotFound);

    bus_->start_bluez(one_gimbal());
    std::size_t count = 0;
    for (int i = 0; i < 400 && count == 0; ++i) {
        count = await(manager_->adapters())->size();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace bluez_test
