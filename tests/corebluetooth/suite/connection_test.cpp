// A connection over CoreBluetooth: connecting, discovery, notifications, writes without
// response, and every way the link ends.

#include "support.hpp"

#include <boost/asio/detached.hpp>

#include "ble/asio.hpp"

namespace cbtest {
namespace {

using Kind = ble::Failure::Kind;
using EventKind = ble::CentralEvent::Kind;

using Connection = World;

TEST_F(Connection, ConnectDiscoverSubscribeNotifyWriteDisconnect) {
    auto device = cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        auto s = co_await sight();
        CO_ASSERT(s.has_value());
        auto& p = *s->peripheral;
        CO_ASSERT((co_await p.connect()).has_value());
        CO_ASSERT((co_await event(*s->events, EventKind::DeviceConnected, kGimbalKey)).has_value());
        EXPECT_EQ(device->connections(), 1);
        // Connecting again while connected changes nothing.
        CO_ASSERT((co_await p.connect()).has_value());
        // connection_attempts() stays at 1, which shows the second connect() was answered without
        // asking the framework.
        EXPECT_EQ(device->connection_attempts(), 1);

        CO_ASSERT((co_await p.discover_services()).has_value());
        auto characteristics = co_await p.characteristics();
        CO_ASSERT(characteristics.has_value());
        // Vector equality compares in order. The device information characteristic (2a29 under
        // service 180a, read only) must therefore come before kFff4Char and kFff5Char.
        const std::vector<ble::Characteristic> expected{
            {"00002a29-0000-1000-8000-00805f9b34fb",
             "0000180a-0000-1000-8000-00805f9b34fb",
             ble::property::kRead,
             {}},
            kFff4Char,
            kFff5Char,
        };
        EXPECT_EQ(*characteristics, expected);

        // The stream is taken before subscribing, and the two notifications below are read from it
        // in the order they were sent.
        auto notifications = co_await p.notifications();
        CO_ASSERT(notifications.has_value());
        CO_ASSERT((co_await p.subscribe(kFff4Char)).has_value());
        // A single subscribe shows up as one subscription on the device.
        EXPECT_EQ(device->subscriptions(), 1);
        // Subscribing again while notifying is answered at once.
        CO_ASSERT((co_await p.subscribe(kFff4Char)).has_value());

        device->notify("FFF4", {0x55, 0x0d, 0x04});
        device->notify("FFF4", {0x21});
        auto first = co_await next(**notifications);
        auto second = co_await next(**notifications);
        CO_ASSERT(first.has_value() && second.has_value());
        EXPECT_EQ(first->uuid, kFff4);
        EXPECT_EQ(first->value, (std::vector<std::uint8_t>{0x55, 0x0d, 0x04}));
        EXPECT_EQ(second->value, (std::vector<std::uint8_t>{0x21}));

        CO_ASSERT(
            (co_await p.write_without_response(kFff5Char, {0x55, 0x0e, 0x04, 0x66})).has_value());
        CO_ASSERT(co_await until([&] { return device->writes().size() == 1; }));
        const auto write = device->writes().front();
        EXPECT_EQ(write.characteristic, "FFF5");
        EXPECT_EQ(write.value, (std::vector<std::uint8_t>{0x55, 0x0e, 0x04, 0x66}));
        // with_response being false shows that the write reached the device as a write without
        // response.
        EXPECT_FALSE(write.with_response);

        // A disconnect the caller asked for must produce the DeviceDisconnected event and end the
        // notification stream. It must also leave no connection and no subscription on the device.
        CO_ASSERT((co_await p.disconnect()).has_value());
        auto gone = co_await event(*s->events, EventKind::DeviceDisconnected, kGimbalKey);
        CO_ASSERT(gone.has_value());
        EXPECT_TRUE(co_await ended(**notifications));
        EXPECT_EQ(device->connections(), 0);
        EXPECT_EQ(device->subscriptions(), 0);
        // Disconnecting what is not connected succeeds at once.
        EXPECT_TRUE((co_await p.disconnect()).has_value());
    });
}

struct Busy {
    const char* what;
    int credits;
    bool announces_ready;
};

class BusyLink : public World, public ::testing::WithParamInterface<Busy> {};

// The framework drops a write without response that comes while its queue is full; the backend
// holds such writes back, in order, until the framework takes them again (also when the
// framework forgets to say that it does).
TEST_P(BusyLink, KeepsEveryWriteInOrder) {
    // There are forty writes, each {0x55, i, i*3}; for example, i = 5 gives {0x55, 5, 15}, and i*3
    // is at most 117, so it fits in a byte. Every call must succeed even with one credit. The
    // device must then hold the same values in the same order, with none dropped.
    auto spec = gimbal_spec();
    spec.write_credits = GetParam().credits;
    spec.announces_ready = GetParam().announces_ready;
    auto device = cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        auto& p = *link->first.peripheral;
        std::vector<std::vector<std::uint8_t>> sent;
        for (std::uint8_t i = 0; i < 40; ++i) {
            sent.push_back({0x55, i, static_cast<std::uint8_t>(i * 3)});
            CO_ASSERT((co_await p.write_without_response(kFff5Char, sent.back())).has_value());
        }
        CO_ASSERT(co_await until([&] { return device->writes().size() == sent.size(); }));
        std::vector<std::vector<std::uint8_t>> received;
        for (auto& w : device->writes()) received.push_back(w.value);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(device->dropped_writes(), 0u);
    });
}

// A link whose write queue never empties again: a write waits a bounded time, then fails,
// rather than being handed to the framework (which would drop it) or waiting for ever.
TEST_F(Connection, AWriteTheLinkNeverTakesFailsAfterABoundedWait) {
    // One credit and takes_writes set to false mean the first write fills the queue and room never
    // comes back. The second write therefore has nowhere to go.
    auto spec = gimbal_spec();
    spec.write_credits = 1;
    spec.takes_writes = false;
    auto device = cbstandin::add_device(spec);
    TraceLog trace;
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link(trace.options());
        CO_ASSERT(link.has_value());
        auto& p = *link->first.peripheral;
        CO_ASSERT((co_await p.write_without_response(kFff5Char, {1})).has_value());
        const auto start = std::chrono::steady_clock::now();
        // The 10000ms bound only keeps the test from hanging. The write itself must fail with
        // TimedOut, after at least 1500ms.
        auto stuck = co_await within(p.write_without_response(kFff5Char, {2}), 10000ms);
        CO_ASSERT(stuck.has_value());
        CO_ASSERT(!stuck->has_value());
        EXPECT_EQ(stuck->error().kind, Kind::TimedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
        // Exactly one write reached the device and none was dropped, so the timed-out write was
        // never handed to the framework. The empty trace shows that nothing was logged through the
        // options given to open_link.
        EXPECT_EQ(device->writes().size(), 1u);
        EXPECT_EQ(device->dropped_writes(), 0u);
        EXPECT_TRUE(trace.lines().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Framework, BusyLink,
                         ::testing::Values(Busy{"OneWriteInFlight", 1, true},
                                           Busy{"ReadyNeverAnnounced", 1, false},
                                           Busy{"RoomyQueue", 8, true}),
                         [](const ::testing::TestParamInfo<Busy>& info) {
                             return std::string(info.param.what);
                         });

class LostLink : public World, public ::testing::WithParamInterface<cbstandin::LinkLoss> {};

// A link the caller did not close ends with the framework's reason (a supervision timeout, the
// peer leaving, "unknown"), and a request under way fails with it: whatever the reason, the
// caller hears that the peripheral is not connected.
TEST_P(LostLink, IsNotConnectedWhateverTheCause) {
    // The device never answers discovery, so discover_services() is still waiting when the link is
    // dropped 100ms later. The && operator yields the discovery's result, since drop() returns
    // nothing.
    auto spec = gimbal_spec();
    spec.answers_discovery = false;
    auto device = cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await sight();
        CO_ASSERT(s.has_value());
        auto& p = *s->peripheral;
        CO_ASSERT((co_await p.connect()).has_value());
        auto drop = [&]() -> asio::awaitable<void> {
            co_await sleep(100ms);
            device->drop_link(GetParam());
        };
        using namespace asio::experimental::awaitable_operators;
        auto discovered = co_await (p.discover_services() && drop());
        CO_ASSERT(!discovered.has_value());
        // Every LinkLoss reason must turn into NotConnected. The framework's message is printed if
        // the kind differs.
        EXPECT_EQ(discovered.error().kind, Kind::NotConnected) << discovered.error().message();
        CO_ASSERT(
            (co_await event(*s->events, EventKind::DeviceDisconnected, kGimbalKey)).has_value());
        // Once the disconnection has been reported, a new request fails at once with NotConnected.
        auto write = co_await p.write_without_response(kFff5Char, {0x55});
        CO_ASSERT(!write.has_value());
        EXPECT_EQ(write.error().kind, Kind::NotConnected);
    });
}

INSTANTIATE_TEST_SUITE_P(Framework, LostLink,
                         ::testing::Values(cbstandin::LinkLoss::PeripheralDisconnected,
                                           cbstandin::LinkLoss::ConnectionTimeout,
                                           cbstandin::LinkLoss::Unknown),
                         [](const ::testing::TestParamInfo<cbstandin::LinkLoss>& info) {
                             // Unknown breaks out of the switch to the shared return after it.
                             switch (info.param) {
                                 case cbstandin::LinkLoss::PeripheralDisconnected:
                                     return std::string("PeripheralDisconnected");
                                 case cbstandin::LinkLoss::ConnectionTimeout:
                                     return std::string("ConnectionTimeout");
                                 case cbstandin::LinkLoss::Unknown:
                                     break;
                             }
                             return std::string("Unknown");
                         });

// The peripheral changed its services: the characteristics the link was set up with are stale,
// so the link ends as lost and a new one is set up from scratch.
TEST_F(Connection, ModifiedServicesEndTheLink) {
    // A change to the services must end the link as if it were lost. It must also close the link
    // with the framework, and a fresh connection must then work with newly discovered
    // characteristics.
    auto device = cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        auto& [s, notifications] = *link;
        auto& p = *s.peripheral;

        device->modify_services();
        CO_ASSERT(
            (co_await event(*s.events, EventKind::DeviceDisconnected, kGimbalKey)).has_value());
        EXPECT_TRUE(co_await ended(*notifications));
        // The write after the change fails, so the single write awaited at the end is the one sent
        // over the new link.
        auto write = co_await p.write_without_response(kFff5Char, {0x55});
        CO_ASSERT(!write.has_value());
        EXPECT_EQ(write.error().kind, Kind::NotConnected);
        // Closed with the framework too.
        EXPECT_TRUE(co_await until([&] { return device->connections() == 0; }));

        // The new link is set up from scratch: connect, discover, take a new notifications stream
        // and subscribe again. Then a notification {9} and one write are checked.
        CO_ASSERT((co_await p.connect()).has_value());
        CO_ASSERT((co_await p.discover_services()).has_value());
        auto fresh = co_await p.notifications();
        CO_ASSERT(fresh.has_value());
        CO_ASSERT((co_await p.subscribe(kFff4Char)).has_value());
        device->notify("FFF4", {9});
        auto item = co_await next(**fresh);
        CO_ASSERT(item.has_value());
        EXPECT_EQ(item->value, std::vector<std::uint8_t>{9});
        CO_ASSERT((co_await p.write_without_response(kFff5Char, {0x56})).has_value());
        CO_ASSERT(co_await until([&] { return device->writes().size() == 1; }));
    });
}

// what names the case, and state is the framework state that is set while the link is open.
struct Invalidation {
    const char* what;
    cbstandin::State state;
    bool forgets;  // the peripheral objects are invalid afterwards
};

class InvalidPeripherals : public World, public ::testing::WithParamInterface<Invalidation> {};

// Below powered off the framework invalidates every peripheral object it handed out and ignores
// them from then on; the backend looks the peripheral up again by its identifier.
TEST_P(InvalidPeripherals, AreLookedUpAgain) {
    // After c.state, the peripheral listing is empty when the framework drops its peripheral
    // objects, and holds one entry under PoweredOff. After power returns, the handle the caller
    // kept must connect, discover and receive notifications with no misuse reported.
    const auto c = GetParam();
    auto device = cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        auto& [s, notifications] = *link;
        auto& p = *s.peripheral;

        cbstandin::set_state(c.state);
        CO_ASSERT(
            (co_await event(*s.events, EventKind::DeviceDisconnected, kGimbalKey)).has_value());
        auto listed = co_await s.adapter->peripherals();
        CO_ASSERT(listed.has_value());
        EXPECT_EQ(listed->size(), c.forgets ? 0u : 1u);

        cbstandin::set_state(cbstandin::State::PoweredOn);
        auto on = co_await event(*s.events, EventKind::StateChanged);
        // The event for c.state itself may still be waiting on the stream, so StateChanged events
        // are skipped until one says PoweredOn. A failed event() leaves on empty and ends the
        // loop, and the CO_ASSERT below catches that.
        while (on && on->state != ble::AdapterState::PoweredOn)
            on = co_await event(*s.events, EventKind::StateChanged);
        CO_ASSERT(on.has_value());
        // The handle the caller kept still works.
        auto connected = co_await within(p.connect(), 5000ms);
        CO_ASSERT(connected.has_value());
        EXPECT_TRUE(connected->has_value());
        CO_ASSERT((co_await p.discover_services()).has_value());
        auto fresh = co_await p.notifications();
        CO_ASSERT(fresh.has_value());
        CO_ASSERT((co_await p.subscribe(kFff4Char)).has_value());
        device->notify("FFF4", {3});
        auto item = co_await next(**fresh);
        CO_ASSERT(item.has_value());
        EXPECT_EQ(item->value, std::vector<std::uint8_t>{3});
        // So does looking it up by identifier.
        auto found = co_await s.adapter->peripheral(kGimbalKey);
        EXPECT_TRUE(found.has_value());
        EXPECT_EQ(cbstandin::misuses(), 0);
    });
}

// Only PoweredOff sets forgets to false, so only that case expects the peripheral to stay listed.
INSTANTIATE_TEST_SUITE_P(
    Framework, InvalidPeripherals,
    ::testing::Values(Invalidation{"Resetting", cbstandin::State::Resetting, true},
                      Invalidation{"PermissionWithdrawn", cbstandin::State::Unauthorized, true},
                      Invalidation{"Unsupported", cbstandin::State::Unsupported, true},
                      Invalidation{"PoweredOffKeepsThem", cbstandin::State::PoweredOff, false}),
    [](const ::testing::TestParamInfo<Invalidation>& info) {
        return std::string(info.param.what);
    });

// A link the device drops ends the notifications. Writes and a new notifications stream then fail
// with NotConnected, while disconnect() still succeeds. A new connection afterwards must behave
// like the first.
TEST_F(Connection, ALinkDropEndsNotificationsAndReportsTheDisconnection) {
    auto device = cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        auto& [s, notifications] = *link;
        auto& p = *s.peripheral;

        device->drop_link();
        CO_ASSERT(
            (co_await event(*s.events, EventKind::DeviceDisconnected, kGimbalKey)).has_value());
        EXPECT_TRUE(co_await ended(*notifications));
        auto write = co_await p.write_without_response(kFff5Char, {0x55});
        CO_ASSERT(!write.has_value());
        EXPECT_EQ(write.error().kind, Kind::NotConnected);
        auto again = co_await p.notifications();
        CO_ASSERT(!again.has_value());
        EXPECT_EQ(again.error().kind, Kind::NotConnected);
        EXPECT_TRUE((co_await p.disconnect()).has_value());

        // The device is back in range: a new connection works like the first.
        CO_ASSERT((co_await p.connect()).has_value());
        CO_ASSERT((co_await p.discover_services()).has_value());
        auto fresh = co_await p.notifications();
        CO_ASSERT(fresh.has_value());
        CO_ASSERT((co_await p.subscribe(kFff4Char)).has_value());
        device->notify("FFF4", {7});
        auto item = co_await next(**fresh);
        CO_ASSERT(item.has_value());
        EXPECT_EQ(item->value, std::vector<std::uint8_t>{7});
    });
}

// what names the case, and state is the framework state that is set. event is the interface state
// the StateChanged event must carry, and connect_failure is the kind a later connect must fail
// with.
struct Loss {
    const char* what;
    cbstandin::State state;
    ble::AdapterState event;
    Kind connect_failure;
};

class AdapterLoss : public World, public ::testing::WithParamInterface<Loss> {};

// The framework reports only the new state when the adapter goes: no disconnection callback.
// The backend still ends the links and says so.
TEST_P(AdapterLoss, EndsTheLinks) {
    // The test awaits the DeviceDisconnected event and then the StateChanged event. That shows the
    // backend reported a disconnection that the framework itself never announced.
    const auto c = GetParam();
    auto device = cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        auto link = co_await open_link();
        CO_ASSERT(link.has_value());
        auto& [s, notifications] = *link;
        auto& p = *s.peripheral;
        cbstandin::set_state(c.state);
        CO_ASSERT(
            (co_await event(*s.events, EventKind::DeviceDisconnected, kGimbalKey)).has_value());
        auto changed = co_await event(*s.events, EventKind::StateChanged);
        CO_ASSERT(changed.has_value());
        EXPECT_EQ(changed->state, c.event);
        EXPECT_TRUE(co_await ended(*notifications));

        auto write = co_await p.write_without_response(kFff5Char, {0x55});
        CO_ASSERT(!write.has_value());
        EXPECT_EQ(write.error().kind, Kind::NotConnected);
        // The link is gone, and so is a usable adapter. A new connect therefore fails with the
        // case's kind, while disconnect() succeeds and the device shows no connection.
        auto connect = co_await p.connect();
        CO_ASSERT(!connect.has_value());
        EXPECT_EQ(connect.error().kind, c.connect_failure);
        EXPECT_TRUE((co_await p.disconnect()).has_value());
        EXPECT_EQ(device->connections(), 0);
    });
}

// A withdrawn permission reaches the stream as PoweredOff but makes connect fail with
// PermissionDenied. Resetting reaches it as Undetermined.
INSTANTIATE_TEST_SUITE_P(
    Framework, AdapterLoss,
    ::testing::Values(Loss{"PoweredOff", cbstandin::State::PoweredOff,
                           ble::AdapterState::PoweredOff, Kind::Runtime},
                      Loss{"PermissionWithdrawn", cbstandin::State::Unauthorized,
                           ble::AdapterState::PoweredOff, Kind::PermissionDenied},
                      Loss{"Resetting", cbstandin::State::Resetting,
                           ble::AdapterState::Undetermined, Kind::Runtime}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.what); });

// The framework's error text is passed through as the failure's message, with the kind Other.
TEST_F(Connection, AFailedConnectionCarriesTheFrameworksText) {
    auto spec = gimbal_spec();
    spec.connect_error = "Peer removed pairing information";
    cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await sight();
        CO_ASSERT(s.has_value());
        auto connect = co_await s->peripheral->connect();
        CO_ASSERT(!connect.has_value());
        EXPECT_EQ(connect.error().kind, Kind::Other);
        EXPECT_EQ(connect.error().message(), "Peer removed pairing information");
    });
}

// The device never answers a connect. Its 300ms latency delays the framework's answer about the
// cancelled attempt until after the second attempt below has started.
TEST_F(Connection, AConnectionThatNeverAnswersCanBeGivenUp) {
    auto spec = gimbal_spec();
    spec.answers_connect = false;
    // The framework's word on the cancelled attempt comes after the next attempt has started.
    spec.latency = 300ms;
    auto device = cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await sight();
        CO_ASSERT(s.has_value());
        auto& p = *s->peripheral;
        // The framework never gives up on a connection by itself; callers bound the wait, and
        // the attempt given up on is cancelled with the framework.
        auto connect = co_await within(p.connect(), 300ms);
        // The bound expires before any answer. pending_connections() returning to 0 and a single
        // attempt show that giving up cancelled the attempt with the framework.
        EXPECT_FALSE(connect.has_value());
        EXPECT_TRUE(co_await until([&] { return device->pending_connections() == 0; }));
        EXPECT_EQ(device->connection_attempts(), 1);
        auto discover = co_await p.discover_services();
        CO_ASSERT(!discover.has_value());
        EXPECT_EQ(discover.error().kind, Kind::NotConnected);

        // A caller that leaves the attempt running and disconnects (as the link does after its
        // time limit) ends it too, and the attempt hears that it failed.
        std::optional<ble::Result<void>> late;
        // The spawned connect holds its own copy of the peripheral pointer and writes its result
        // into late, which this coroutine frame keeps alive. The caller can then disconnect while
        // that attempt is still waiting.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [peripheral = s->peripheral, &late]() -> asio::awaitable<void> {
                late = co_await peripheral->connect();
            },
            asio::detached);
        CO_ASSERT(co_await until([&] { return device->pending_connections() == 1; }));
        co_await sleep(500ms);  // the caller's limit; meanwhile the first attempt's end is told
        // The disconnect must answer within 2000ms and leave nothing pending. The attempt left
        // running must then fail with NotConnected, after two attempts in all.
        auto disconnect = co_await within(p.disconnect(), 2000ms);
        CO_ASSERT(disconnect.has_value());
        EXPECT_TRUE(disconnect->has_value());
        EXPECT_EQ(device->pending_connections(), 0);
        CO_ASSERT(co_await until([&] { return late.has_value(); }));
        CO_ASSERT(!late->has_value());
        EXPECT_EQ(late->error().kind, Kind::NotConnected);
        EXPECT_EQ(device->connection_attempts(), 2);
    });
}

// The discovery failure carries the framework's text unchanged as its message.
TEST_F(Connection, DiscoveryFailureCarriesTheFrameworksText) {
    auto spec = gimbal_spec();
    spec.discovery_error = "Unlikely error.";
    cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await sight();
        CO_ASSERT(s.has_value());
        CO_ASSERT((co_await s->peripheral->connect()).has_value());
        auto discover = co_await s->peripheral->discover_services();
        CO_ASSERT(!discover.has_value());
        EXPECT_EQ(discover.error().message(), "Unlikely error.");
    });
}

// Each request is tried before the connection and again after it, when the request is wrong for
// the characteristic. The refusals must be decided without reaching the device, so that of all
// these calls only the one 20-byte write below is recorded.
TEST_F(Connection, RefusesWhatTheFrameworkWouldDropOrCannotDo) {
    auto spec = gimbal_spec();
    spec.max_write = 20;
    auto device = cbstandin::add_device(spec);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await sight();
        CO_ASSERT(s.has_value());
        auto& p = *s->peripheral;
        // This characteristic is absent from the device, and it has no properties.
        const ble::Characteristic missing{"0000fff9-0000-1000-8000-00805f9b34fb", kFff0, 0, {}};

        // Nothing works before the connection.
        struct Attempt {
            const char* what;
            ble::Result<void> result;
        };
        std::vector<Attempt> before;
        before.push_back({"discover", co_await p.discover_services()});
        before.push_back({"subscribe", co_await p.subscribe(kFff4Char)});
        before.push_back({"write", co_await p.write_without_response(kFff5Char, {1})});
        for (auto& a : before) {
            EXPECT_FALSE(a.result.has_value()) << a.what;
            // error() is only read when the result failed, so a wrongly successful attempt is
            // reported without touching the error.
            if (!a.result) EXPECT_EQ(a.result.error().kind, Kind::NotConnected) << a.what;
        }
        auto notifications = co_await p.notifications();
        CO_ASSERT(!notifications.has_value());
        EXPECT_EQ(notifications.error().kind, Kind::NotConnected);

        CO_ASSERT((co_await p.connect()).has_value());
        CO_ASSERT((co_await p.discover_services()).has_value());

        struct Refusal {
            const char* what;
            ble::Result<void> result;
            Kind kind;
        };
        std::vector<Refusal> refusals;
        // Each refusal expects its own kind. Subscribing where the characteristic has no notify
        // gives Other, an absent characteristic gives NoSuchCharacteristic, and a write without
        // response to the notify-only characteristic gives NotSupported.
        refusals.push_back({"subscribe to a characteristic that does not notify",
                            co_await p.subscribe(kFff5Char), Kind::Other});
        refusals.push_back({"subscribe to a characteristic not there",
                            co_await p.subscribe(missing), Kind::NoSuchCharacteristic});
        refusals.push_back({"write to a characteristic not there",
                            co_await p.write_without_response(missing, {1}),
                            Kind::NoSuchCharacteristic});
        refusals.push_back({"write without response where only notifications go",
                            co_await p.write_without_response(kFff4Char, {1}), Kind::NotSupported});
        // max_write is 20, so 21 bytes is one more than the link carries, and the message names
        // both numbers.
        refusals.push_back(
            {"write longer than the link carries",
             co_await p.write_without_response(kFff5Char, std::vector<std::uint8_t>(21, 0x55)),
             Kind::NotSupported});
        for (auto& r : refusals) {
            EXPECT_FALSE(r.result.has_value()) << r.what;
            if (!r.result) EXPECT_EQ(r.result.error().kind, r.kind) << r.what;
        }
        EXPECT_EQ(refusals.back().result.error().message(),
                  "The operation is not supported: a write of 21 bytes (the link carries at "
                  "most 20)");
        // The longest write that fits goes through.
        EXPECT_TRUE(
            (co_await p.write_without_response(kFff5Char, std::vector<std::uint8_t>(20, 0x55)))
                .has_value());
        // One write recorded and none dropped show that the refused writes never reached the
        // device, and that the 20-byte one was accepted.
        CO_ASSERT(co_await until([&] { return device->writes().size() == 1; }));
        EXPECT_EQ(device->dropped_writes(), 0u);
    });
}

// Only the two streams are copied out of the link. Everything else open_link returned is destroyed
// at the closing brace, after which the device's connections must drop to 0 and both streams must
// end.
TEST_F(Connection, DroppingTheManagerClosesItsLinksAndEndsItsStreams) {
    auto device = cbstandin::add_device(gimbal_spec());
    run([&]() -> asio::awaitable<void> {
        ble::StreamPtr<ble::CentralEvent> events;
        ble::StreamPtr<ble::Notification> notifications;
        {
            auto link = co_await open_link();
            CO_ASSERT(link.has_value());
            EXPECT_EQ(device->connections(), 1);
            events = link->first.events;
            notifications = link->second;
        }
        EXPECT_TRUE(co_await until([&] { return device->connections() == 0; }));
        EXPECT_TRUE(co_await ended(*notifications));
        // The events still waiting are read, then the stream ends.
        for (;;) {
            // Each read is bounded by 5000ms, so a stream that never ended fails the CO_ASSERT. An
            // empty inner result marks the end of the stream and stops the loop.
            auto item = co_await within(events->next(), 5000ms);
            CO_ASSERT(item.has_value());
            if (!item->has_value()) break;
        }
    });
}

}  // namespace
}  // namespace cbtest
