// The simulated radio seen through the central interface: events, lookups, the GATT table,
// notifications and their end, in the order a real library delivers them.

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "ble/asio.hpp"
#include "sim_support.hpp"
#include "zarvo/gimbal.hpp"

namespace {

using namespace simtest;
using ble::CentralEvent;
using ble::Failure;
using Kind = CentralEvent::Kind;

// Bytes for a write (no braced list inside a co_await: the g++ 12 caveat, ble/one_shot.hpp).
std::vector<std::uint8_t> bytes(std::size_t n) {
    // The byte values do not matter to these tests; only the length and the call do.
    return std::vector<std::uint8_t>(n, 0x55);
}

TEST(SimRadio, TheGimbalIsSeenSoonAfterTheScanStartsThenAdvertisesEvery200ms) {
    run([]() -> asio::awaitable<void> {
        auto manager = world("seed=1");
        auto adapters = take(co_await manager->adapters(), "adapters");
        require(adapters.size() == 1, "one adapter");
        auto adapter = adapters[0];
        EXPECT_EQ(take(co_await adapter->state(), "state"), ble::AdapterState::PoweredOn);
        // Before any scan the adapter knows no peripheral.
        EXPECT_TRUE(take(co_await adapter->peripherals(), "peripherals").empty());

        // The stream is taken before the scan starts, so the first DeviceDiscovered is delivered
        // on it and cannot be missed.
        auto events = take(co_await adapter->events(), "events");
        const auto start = Clock::now();
        take(co_await adapter->start_scan(), "start_scan");
        auto first = co_await next_within(events, 2s);
        require(first && *first, "an event");
        const auto seen_after = Clock::now() - start;
        EXPECT_EQ((*first)->kind, Kind::DeviceDiscovered);
        EXPECT_EQ((*first)->id, kGimbal);
        EXPECT_LT(seen_after, 1s);  // within 100 ms on an idle machine

        auto gimbal = take(co_await adapter->peripheral(kGimbal), "peripheral");
        EXPECT_EQ(gimbal->id(), kGimbal);
        std::set<std::int16_t> rssi;
        // Reads the properties after each event and collects the distinct signal strengths, each
        // of which must lie within -61 to -55.
        auto read = [&]() -> asio::awaitable<void> {
            auto p = take(co_await gimbal->properties(), "properties");
            require(p.has_value(), "properties known");
            EXPECT_EQ(p->local_name, "Zarvo-SC");
            EXPECT_EQ(p->services, std::vector<ble::Uuid>{ble::uuid16(0xfff0)});
            require(p->rssi.has_value(), "rssi");
            EXPECT_GE(*p->rssi, -61);
            EXPECT_LE(*p->rssi, -55);
            rssi.insert(*p->rssi);
        };
        co_await read();

        // Then only updates of the same device, about five a second.
        int updates = 0;
        // At about five updates a second, a 1.2 s window expects around six. The 3 to 8 bounds
        // leave room for scheduling.
        const auto until = Clock::now() + 1200ms;
        while (Clock::now() < until) {
            auto e = co_await next_within(events, until - Clock::now());
            if (!e) break;
            require(e->has_value(), "the stream goes on");
            EXPECT_EQ((*e)->kind, Kind::DeviceUpdated);
            EXPECT_EQ((*e)->id, kGimbal);
            ++updates;
            co_await read();
        }
        EXPECT_GE(updates, 3);
        EXPECT_LE(updates, 8);
        EXPECT_GE(rssi.size(), 2u) << "the signal strength wanders";

        auto known = take(co_await adapter->peripherals(), "peripherals");
        require(known.size() == 1, "one known peripheral");
        EXPECT_EQ(known[0]->id(), kGimbal);
        // Identifiers are found whatever their letter case; unknown ones are not.
        EXPECT_TRUE(co_await adapter->peripheral("00000000-0000-4000-8000-5A4152564F01"));
        auto missing = co_await adapter->peripheral("00000000-0000-4000-8000-000000000099");
        EXPECT_EQ(failure_kind(missing), Failure::Kind::DeviceNotFound);

        // Stopping the scan stops the events.
        take(co_await adapter->stop_scan(), "stop_scan");
        // After stop_scan, at most one event that was already on its way may still arrive.
        auto after = co_await collect(events, 600ms);
        EXPECT_LE(after.size(), 1u);  // one may have been on its way
    });
}

TEST(SimRadio, EveryEventsCallGetsItsOwnStream) {
    run([]() -> asio::awaitable<void> {
        auto manager = world("");
        auto adapter = take(co_await manager->adapters(), "adapters").at(0);
        // Each stream gets its own copy of every event, so reading the discovery on a does not
        // take it from b.
        auto a = take(co_await adapter->events(), "events");
        auto b = take(co_await adapter->events(), "events");
        take(co_await adapter->start_scan(), "scan");
        for (auto* s : {&a, &b}) {
            auto e = co_await next_within(*s, 2s);
            require(e && *e, "an event on each stream");
            EXPECT_EQ((*e)->kind, Kind::DeviceDiscovered);
        }
    });
}

TEST(SimRadio, OperationsOnAPeripheralThatIsNotConnectedFailAsNotConnected) {
    run([]() -> asio::awaitable<void> {
        // The gimbal is found but never connected, so each operation below must fail as
        // NotConnected. The exceptions are characteristics, which returns an empty list, and
        // disconnect, which succeeds.
        auto s = co_await find_gimbal(world(""));
        const ble::Characteristic write{
            ble::uuid16(0xfff5), ble::uuid16(0xfff0), ble::property::kWriteWithoutResponse, {}};
        const ble::Characteristic notify{
            ble::uuid16(0xfff4), ble::uuid16(0xfff0), ble::property::kNotify, {}};
        auto w = co_await s.gimbal->write_without_response(write, bytes(3));
        EXPECT_EQ(failure_kind(w), Failure::Kind::NotConnected);
        auto d = co_await s.gimbal->discover_services();
        EXPECT_EQ(failure_kind(d), Failure::Kind::NotConnected);
        auto sub = co_await s.gimbal->subscribe(notify);
        EXPECT_EQ(failure_kind(sub), Failure::Kind::NotConnected);
        auto n = co_await s.gimbal->notifications();
        EXPECT_EQ(failure_kind(n), Failure::Kind::NotConnected);
        EXPECT_TRUE(take(co_await s.gimbal->characteristics(), "characteristics").empty());
        EXPECT_TRUE(co_await s.gimbal->disconnect()) << "disconnecting twice is harmless";
    });
}

TEST(SimRadio, TheGattTableHasFff4NotifyAndFff5WriteInFff0) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("", false);
        // Matches both the characteristic and its service, so an FFF4 or FFF5 under another
        // service would not count.
        auto in_fff0 = [&](std::uint16_t uuid) {
            return std::find_if(s.gatt.begin(), s.gatt.end(), [&](const ble::Characteristic& c) {
                return c.uuid == ble::uuid16(uuid) && c.service_uuid == ble::uuid16(0xfff0);
            });
        };
        auto fff4 = in_fff0(0xfff4);
        auto fff5 = in_fff0(0xfff5);
        require(fff4 != s.gatt.end() && fff5 != s.gatt.end(), "FFF4 and FFF5 in FFF0");
        EXPECT_TRUE(fff4->properties & ble::property::kNotify);
        EXPECT_TRUE(fff5->properties & ble::property::kWriteWithoutResponse);
        // FFF3 is not in the table.
        EXPECT_EQ(in_fff0(0xfff3), s.gatt.end());

        // Writing to the notify characteristic, or subscribing to the write one, is refused.
        auto w = co_await s.gimbal->write_without_response(*fff4, bytes(1));
        EXPECT_EQ(failure_kind(w), Failure::Kind::NotSupported);
        auto sub = co_await s.gimbal->subscribe(*fff5);
        EXPECT_EQ(failure_kind(sub), Failure::Kind::NotSupported);
        // The same characteristic UUID under service FFF1 is not found, which shows that the
        // lookup also keys on the service.
        ble::Characteristic elsewhere = *fff5;
        elsewhere.service_uuid = ble::uuid16(0xfff1);
        auto none = co_await s.gimbal->write_without_response(elsewhere, bytes(1));
        EXPECT_EQ(failure_kind(none), Failure::Kind::NoSuchCharacteristic);
    });
}

TEST(SimRadio, AfterTheSubscriptionEachNotificationIsOneAttitudePushTwentyASecond) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("");
        // At twenty pushes a second, one second expects about twenty, and the 10 to 30 bounds
        // allow for timing.
        auto notes = co_await collect(s.notes, 1000ms);
        EXPECT_GE(notes.size(), 10u);
        EXPECT_LE(notes.size(), 30u);
        std::optional<std::uint16_t> last;
        for (auto& n : notes) {
            EXPECT_EQ(n.uuid, ble::uuid16(0xfff4));
            auto f = zarvo::Frame::decode(n.value);
            require(f.has_value(), "one whole frame per notification");
            EXPECT_EQ(f->command(), "04/05");
            EXPECT_EQ(f->sender, 0x04);
            EXPECT_EQ(f->receiver, 0x02);
            EXPECT_EQ(f->flags, 0x00);
            EXPECT_EQ(f->payload, std::vector<std::uint8_t>(6, 0)) << "at rest at 0, 0, 0";
            if (last) {
                // Each push carries the previous seq plus one, and the cast lets 0xFFFF wrap to 0.
                EXPECT_EQ(f->seq, static_cast<std::uint16_t>(*last + 1));
            }
            last = f->seq;
        }
    });
}

TEST(SimRadio, AMoveIsAcknowledgedAndThePushesFollowTheAxes) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("");
        const auto sent = Clock::now();
        co_await s.send(zarvo::gimbal::absolute(0x4242, zarvo::Axes{.pan = 30, .tilt = -10}, 0.5));
        std::optional<zarvo::Frame> ack;
        Clock::duration took{};
        zarvo::StreamDecoder decoder;
        // The answer comes on the notify characteristic among the pushes. A StreamDecoder is fed
        // every notification, and the answer is the frame with the 0x80 flag bit set.
        while (!ack && Clock::now() - sent < 2s) {
            auto n = co_await next_within(s.notes, 2s);
            require(n && *n, "notifications go on");
            for (auto& f : decoder.push((*n)->value))
                if (f.flags & 0x80) {
                    ack = f;
                    took = Clock::now() - sent;
                }
        }
        require(ack.has_value(), "an acknowledgement");
        EXPECT_EQ(ack->command(), "04/14");
        EXPECT_EQ(ack->seq, 0x4242);
        EXPECT_EQ(ack->payload, std::vector<std::uint8_t>{0});
        // The model's default answer delay is 5 ms, so the answer cannot come sooner.
        EXPECT_GE(took, 5ms);

        // The 0.5 s move has ended by 700 ms, so the latest push must hold the final axes.
        co_await sleep(700ms);
        auto later = frames_of(co_await collect(s.notes, 200ms), ble::uuid16(0xfff4));
        require(!later.empty(), "pushes after the move");
        // tilt -10, roll 0, pan 30 in tenths.
        EXPECT_EQ(later.back().payload,
                  (std::vector<std::uint8_t>{0x9C, 0xFF, 0x00, 0x00, 0x2C, 0x01}));
    });
}

TEST(SimRadio, DisconnectingEndsTheNotificationsAndTellsTheEventStreams) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("");
        auto watcher = take(co_await s.adapter->events(), "events");
        take(co_await s.gimbal->disconnect(), "disconnect");
        // The stream ends after what was already delivered.
        bool ended = false;
        // Reads through the notifications that were already queued, up to 100. A timeout fails the
        // require, and an empty value means the stream has ended.
        for (int i = 0; i < 100 && !ended; ++i) {
            auto n = co_await next_within(s.notes, 1s);
            require(n.has_value(), "the notification stream ends");
            ended = !n->has_value();
        }
        EXPECT_TRUE(ended);
        bool told = false;
        // Reads the watcher until it times out or ends, and looks for the gimbal's
        // DeviceDisconnected.
        for (;;) {
            auto e = co_await next_within(watcher, 1s);
            if (!e || !*e) break;
            if ((*e)->kind == Kind::DeviceDisconnected && (*e)->id == kGimbal) told = true;
        }
        EXPECT_TRUE(told);
        auto w = co_await s.gimbal->write_without_response(s.write, bytes(1));
        EXPECT_EQ(failure_kind(w), Failure::Kind::NotConnected);

        // A new connection works as the first did.
        take(co_await s.gimbal->connect(), "reconnect");
        take(co_await s.gimbal->discover_services(), "discover");
        auto notes = take(co_await s.gimbal->notifications(), "notifications");
        take(co_await s.gimbal->subscribe(s.notify), "subscribe");
        auto again = co_await collect(notes, 300ms);
        EXPECT_FALSE(again.empty());
    });
}

TEST(SimRadio, ConnectAndDisconnectAreEventsInOrder) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await find_gimbal(world(""));
        auto events = take(co_await s.adapter->events(), "events");
        take(co_await s.gimbal->connect(), "connect");
        take(co_await s.gimbal->disconnect(), "disconnect");
        std::vector<Kind> kinds;
        for (auto& e : co_await collect(events, 300ms))
            if (e.id == kGimbal && e.kind != Kind::DeviceUpdated) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, (std::vector<Kind>{Kind::DeviceConnected, Kind::DeviceDisconnected}));
    });
}

TEST(SimRadio, DroppingTheWorldEndsEveryStream) {
    run([]() -> asio::awaitable<void> {
        ble::StreamPtr<ble::CentralEvent> events;
        ble::StreamPtr<ble::Notification> notes;
        {
            // Leaving this block destroys the session and its world, and every stream held outside
            // the block must then be closed.
            auto s = co_await open_gimbal("");
            events = s.events;
            notes = s.notes;
        }
        EXPECT_TRUE(events->closed());
        EXPECT_TRUE(notes->closed());
        co_return;
    });
}

TEST(SimRadio, AnAbandonedOperationLeavesTheRadioWorking) {
    run([]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto s = co_await find_gimbal(world(""));
        // Abandon a connect (40 ms) by racing it with a shorter timer.
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        // The connect takes 40 ms, so the 1 ms timer wins and index 1 is the timer. The connect
        // after it must still succeed.
        auto r = co_await (s.gimbal->connect() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        take(co_await s.gimbal->connect(), "connect after an abandoned one");
        take(co_await s.gimbal->discover_services(), "discover");
    });
}

// The radio answers an abandoned call after the caller's loop has ended: nothing of that loop
// may still be reached (under the sanitizers a reply's wake-up channel, destroyed by the radio
// thread after its loop, was a use after free).
TEST(SimRadio, ACallersLoopMayEndBeforeTheRadioAnswers) {
    // The session outlives both loops. It is found on one loop, and the connect is abandoned on a
    // second loop, caller, which is destroyed at the end of the block while the radio still owes
    // its answer.
    Session s;
    run([&]() -> asio::awaitable<void> { s = co_await find_gimbal(world("")); });
    {
        asio::io_context caller;
        bool abandoned = false;
        asio::co_spawn(
            caller,
            [&]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                auto r = co_await (s.gimbal->connect() || t.async_wait(asio::use_awaitable));
                abandoned = r.index() == 1;
            },
            asio::detached);
        caller.run();
        EXPECT_TRUE(abandoned);
    }
    // The connect (40 ms) is answered into the abandoned reply now.
    std::this_thread::sleep_for(150ms);
    // By now the radio has answered the abandoned connect (the sleep is well over the 40 ms
    // connect), and a new caller must be able to connect normally.
    run([&]() -> asio::awaitable<void> {
        take(co_await s.gimbal->connect(), "connect after the first caller's loop ended");
    });
}

}  // namespace
