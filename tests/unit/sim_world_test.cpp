// Each ZARVO_SIM setting, seen through the central interface as the tool sees it.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_support.hpp"
#include "zarvo/gimbal.hpp"

namespace {

using namespace simtest;
using ble::AdapterState;
using ble::CentralEvent;
using ble::Failure;
using zarvo::Axes;
using zarvo::Frame;
namespace gimbal = zarvo::gimbal;

// FFF0 is the service UUID counted in the gimbal's advertisements; FFF4 is the characteristic
// whose notifications carry the gimbal's frames.
const ble::Uuid kFff0 = ble::uuid16(0xfff0);
const ble::Uuid kFff4 = ble::uuid16(0xfff4);

// The gimbal's frames on FFF4 during `span`.
asio::awaitable<std::vector<Frame>> frames_for(Session& s, Clock::duration span) {
    // collect stops early when the notification stream closes, so this can return before span
    // ends; notifications from other characteristics are dropped by frames_of.
    auto notes = co_await collect(s.notes, span);
    co_return frames_of(notes, kFff4);
}

// Acknowledgements are recognised by the response bit in flags, not by command, so an answer to
// any command counts.
std::vector<Frame> acks(const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    for (auto& f : frames)
        if (f.flags & gimbal::kResponse) out.push_back(f);
    return out;
}

// Pushes are the frames whose command reads "04/05"; the tests below read the last one's payload
// as where the gimbal now is.
std::vector<Frame> pushes(const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    for (auto& f : frames)
        if (f.command() == "04/05") out.push_back(f);
    return out;
}

// --- The adapter ---------------------------------------------------------------------------

TEST(SimWorld, AdapterSettingsShapeWhatOpeningFinds) {
    // Each block builds its own world from one adapter setting, and its manager goes out of scope
    // at the block's end, so no two worlds share state.
    run([]() -> asio::awaitable<void> {
        {
            auto m = world("adapter=off");
            auto adapters = take(co_await m->adapters(), "adapters");
            require(adapters.size() == 1, "one adapter");
            // A powered-off adapter is still listed; only its state and scanning show the setting.
            EXPECT_EQ(take(co_await adapters[0]->state(), "state"), AdapterState::PoweredOff);
            // The Result converts to false on failure; the kind of failure is not checked here.
            EXPECT_FALSE(co_await adapters[0]->start_scan());
        }
        {
            auto m = world("adapter=absent");
            // absent yields an empty list, not a failure.
            EXPECT_TRUE(take(co_await m->adapters(), "adapters").empty());
        }
        {
            auto m = world("adapter=unready");
            auto adapter = take(co_await m->adapters(), "adapters").at(0);
            // Three reads 100 ms apart show that unready stays Undetermined over time instead of
            // settling on PoweredOn.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(take(co_await adapter->state(), "state"), AdapterState::Undetermined);
                co_await sleep(100ms);
            }
        }
        {
            auto m = world("adapter=denied");
            auto r = co_await m->adapters();
            // denied fails the adapters() call itself, unlike off and unready, which show only in
            // the adapter's state.
            EXPECT_EQ(failure_kind(r), Failure::Kind::PermissionDenied);
        }
        {
            auto m = world("adapter=on");
            auto adapter = take(co_await m->adapters(), "adapters").at(0);
            EXPECT_EQ(take(co_await adapter->state(), "state"), AdapterState::PoweredOn);
        }
    });
}

TEST(SimWorld, AHangingAdapterCanBeGivenUpOn) {
    run([]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Under hang adapters() never completes, so it is raced against a timer with ||; index 1
        // of the resulting variant means the timer finished first and the other operation was
        // cancelled.
        auto m = world("adapter=hang");
        asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
        const auto start = Clock::now();
        auto r = co_await (m->adapters() || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u) << "the time limit wins";
        // 290 ms instead of 300 leaves room for timer granularity while showing the wait lasted
        // about the full limit.
        EXPECT_GE(Clock::now() - start, 290ms);
        // And asking again is no different.
        asio::steady_timer again(co_await asio::this_coro::executor, 100ms);
        // A second call after the cancelled one must hang as well, so the cancellation leaves the
        // manager unchanged.
        auto r2 = co_await (m->adapters() || again.async_wait(asio::use_awaitable));
        EXPECT_EQ(r2.index(), 1u);
    });
}

TEST(SimWorld, PowerOffAfterTurnsTheAdapterOffThatLongAfterTheScanStarts) {
    run([]() -> asio::awaitable<void> {
        // find_gimbal returns only after the scan has started and the gimbal was seen, so the 0.4
        // s are already running.
        auto s = co_await find_gimbal(world("power-off-after=0.4"));
        // find_gimbal started the scan a moment ago; the state change follows.
        std::optional<CentralEvent> change;
        // Up to 50 events, each awaited for at most 3 s; discovery events before the StateChanged
        // are skipped.
        for (int i = 0; i < 50 && !change; ++i) {
            auto e = co_await next_within(s.events, 3s);
            require(e && *e, "events go on until the power goes");
            if ((*e)->kind == CentralEvent::Kind::StateChanged) change = **e;
        }
        require(change.has_value(), "a state change");
        EXPECT_EQ(change->state, AdapterState::PoweredOff);
        // The state read back must agree with the event.
        EXPECT_EQ(take(co_await s.adapter->state(), "state"), AdapterState::PoweredOff);
        // Half a second with no events after power-off shows that discoveries stopped.
        auto after = co_await collect(s.events, 500ms);
        EXPECT_TRUE(after.empty()) << "a powered-off adapter sees nobody";
        EXPECT_FALSE(co_await s.adapter->start_scan());
    });
}

TEST(SimWorld, PowerOffDropsTheLink) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("power-off-after=0.6");
        // frames_for waits up to 5 s but returns as soon as the notification stream closes, which
        // power-off at 0.6 s causes.
        auto frames = co_await frames_for(s, 5s);  // ends with the stream
        EXPECT_TRUE(s.notes->closed());
        // Frames received before power-off show the link was live first.
        EXPECT_FALSE(frames.empty());
    });
}

// --- The link -------------------------------------------------------------------------------

TEST(SimWorld, DisconnectAfterDropsTheLinkThatLongAfterTheSubscription) {
    run([]() -> asio::awaitable<void> {
        // open_gimbal subscribes last, so taking the clock right after it is close to the moment
        // the 0.5 s start.
        auto s = co_await open_gimbal("disconnect-after=0.5");
        const auto subscribed = Clock::now();
        auto frames = co_await frames_for(s, 5s);
        const auto ended = Clock::now() - subscribed;
        EXPECT_TRUE(s.notes->closed());
        // The lower bound is 50 ms under the setting because the clock was read just after
        // subscribing; the 4 s upper bound shows the stream ended through the disconnect, not
        // through collect's 5 s limit.
        EXPECT_GE(ended, 450ms);
        EXPECT_LT(ended, 4s);
        // At the default twenty a second, half a second gives about ten pushes; four is a loose
        // floor.
        EXPECT_GE(pushes(frames).size(), 4u);
        bool told = false;
        // The disconnect also reaches the adapter's event stream, tagged with the gimbal's id.
        for (auto& e : co_await collect(s.events, 300ms))
            told = told || (e.kind == CentralEvent::Kind::DeviceDisconnected && e.id == kGimbal);
        EXPECT_TRUE(told);
        const auto hb = gimbal::heartbeat(1).encode();
        auto w = co_await s.gimbal->write_without_response(s.write, hb);
        // A write after the drop fails with NotConnected instead of succeeding.
        EXPECT_EQ(failure_kind(w), Failure::Kind::NotConnected);
    });
}

TEST(SimWorld, ConnectFailIsDeviceNotFound) {
    run([]() -> asio::awaitable<void> {
        // Scanning and find_gimbal still succeed under connect-fail; only connect is refused.
        auto s = co_await find_gimbal(world("connect-fail"));
        auto r = co_await s.gimbal->connect();
        require(!r, "connecting fails");
        EXPECT_EQ(r.error().kind, Failure::Kind::DeviceNotFound);
        // The exact message text is fixed as well as the kind.
        EXPECT_EQ(r.error().message(), "Device not found");
    });
}

TEST(SimWorld, NoGattPutsTheCharacteristicsInAnotherService) {
    run([]() -> asio::awaitable<void> {
        // Only the discovered characteristics are inspected, so no subscription is made.
        auto s = co_await open_gimbal("no-gatt", false);
        bool fff4 = false, fff5 = false;
        for (auto& c : s.gatt) {
            // Under no-gatt no characteristic may sit in FFF0, while FFF4 and FFF5 must both still
            // be found, in FFF1.
            EXPECT_NE(c.service_uuid, kFff0) << c.uuid;
            fff4 = fff4 || (c.uuid == kFff4 && c.service_uuid == ble::uuid16(0xfff1));
            fff5 = fff5 || (c.uuid == ble::uuid16(0xfff5) && c.service_uuid == ble::uuid16(0xfff1));
        }
        EXPECT_TRUE(fff4 && fff5);
    });
}

// --- What is seen while scanning ------------------------------------------------------------

// The gimbal's properties at each of its first `n` sightings.
asio::awaitable<std::vector<ble::PeripheralProperties>> sightings(std::string text, int n) {
    // Each call makes a fresh world; a sighting is a scan event with the gimbal's id, after which
    // the peripheral's properties are read back.
    auto m = world(text);
    auto adapter = take(co_await m->adapters(), "adapters").at(0);
    auto events = take(co_await adapter->events(), "events");
    take(co_await adapter->start_scan(), "scan");
    std::vector<ble::PeripheralProperties> out;
    // Events for other devices are skipped; a gap of 2 s between events fails the test.
    while (static_cast<int>(out.size()) < n) {
        auto e = co_await next_within(events, 2s);
        require(e && *e, "sightings");
        if ((*e)->id != kGimbal) continue;
        auto p = take(co_await adapter->peripheral(kGimbal), "peripheral");
        auto props = take(co_await p->properties(), "properties");
        // properties() holds an optional inside the Result; an empty one would mean nothing is
        // known of the device.
        require(props.has_value(), "properties");
        out.push_back(*props);
    }
    co_return out;
}

TEST(SimWorld, AdvertisementSettings) {
    struct Case {
        std::string text;
        std::vector<std::optional<std::string>> names;  // first three sightings
        bool fff0;
        std::optional<std::int16_t> rssi;  // fixed, or about -58
    };
    // none is a sighting without a local name.
    const std::optional<std::string> none;
    // late-name leaves out the name only at the first sighting and also delays a given name;
    // no-fff0 keeps the name but drops the service; without rssi= the strength varies and is
    // checked as a band below.
    const Case cases[] = {
        {"", {"Zarvo-SC", "Zarvo-SC", "Zarvo-SC"}, true, std::nullopt},
        {"name=Studio rig", {"Studio rig", "Studio rig", "Studio rig"}, true, std::nullopt},
        {"no-name", {none, none, none}, true, std::nullopt},
        {"late-name", {none, "Zarvo-SC", "Zarvo-SC"}, true, std::nullopt},
        {"late-name,name=Rig", {none, "Rig", "Rig"}, true, std::nullopt},
        {"no-fff0", {"Zarvo-SC", "Zarvo-SC", "Zarvo-SC"}, false, std::nullopt},
        {"rssi=-40", {"Zarvo-SC", "Zarvo-SC", "Zarvo-SC"}, true, std::int16_t{-40}},
    };
    for (const auto& c : cases) {
        // Each case runs in its own io_context, and SCOPED_TRACE tags any failure inside it with
        // the case's text.
        SCOPED_TRACE(c.text);
        run([&]() -> asio::awaitable<void> {
            auto seen = co_await sightings(c.text, 3);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].local_name, c.names[i]) << "sighting " << i;
                // Counting instead of searching also catches FFF0 listed twice.
                EXPECT_EQ(std::count(seen[i].services.begin(), seen[i].services.end(), kFff0),
                          c.fff0 ? 1 : 0);
                require(seen[i].rssi.has_value(), "rssi");
                if (c.rssi) {
                    EXPECT_EQ(*seen[i].rssi, *c.rssi);
                } else {
                    // The default strength must stay within 3 either side of -58.
                    EXPECT_GE(*seen[i].rssi, -61);
                    EXPECT_LE(*seen[i].rssi, -55);
                }
            }
        });
    }
}

// Every device seen in the first `span` of a scan: identifier → properties, in first-seen order.
asio::awaitable<std::vector<std::pair<std::string, ble::PeripheralProperties>>> everyone(
    std::string text, Clock::duration span) {
    // After scanning for span, the adapter's known peripherals are read instead of the events, so
    // each device appears once however often it was seen.
    auto m = world(text);
    auto adapter = take(co_await m->adapters(), "adapters").at(0);
    auto events = take(co_await adapter->events(), "events");
    take(co_await adapter->start_scan(), "scan");
    co_await collect(events, span);
    std::vector<std::pair<std::string, ble::PeripheralProperties>> out;
    for (auto& p : take(co_await adapter->peripherals(), "peripherals")) {
        auto props = take(co_await p->properties(), "properties");
        // A peripheral without properties gets default-constructed ones instead of failing the
        // test.
        out.emplace_back(p->id(), props.value_or(ble::PeripheralProperties{}));
    }
    // Sorted by identifier; the checks below rely on the neighbours sorting before the gimbal and
    // in number order.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
    co_return out;
}

TEST(SimWorld, DevicesAddsNeighboursAndAbsentRemovesTheGimbal) {
    run([]() -> asio::awaitable<void> {
        // devices=3 adds three neighbours beside the gimbal.
        auto seen = co_await everyone("devices=3", 400ms);
        require(seen.size() == 4, "the gimbal and three others");
        // Neighbour k's identifier ends in k; here neighbour 2 has no name and the others are
        // "Speaker k".
        const std::pair<const char*, std::optional<std::string>> expected[] = {
            {"00000000-0000-4000-8000-000000000001", "Speaker 1"},
            {"00000000-0000-4000-8000-000000000002", std::nullopt},
            {"00000000-0000-4000-8000-000000000003", "Speaker 3"},
        };
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(seen[k].first, expected[k].first);
            EXPECT_EQ(seen[k].second.local_name, expected[k].second);
            // Each neighbour has a fixed strength of -80 plus its number: -79, -78 and -77.
            EXPECT_EQ(seen[k].second.rssi, -80 + (k + 1));
            // Neighbours advertise no services, so only the gimbal offers FFF0.
            EXPECT_TRUE(seen[k].second.services.empty());
        }
        EXPECT_EQ(seen[3].first, kGimbal);

        // absent alone leaves nobody to see.
        EXPECT_TRUE((co_await everyone("absent", 400ms)).empty());
        auto others = co_await everyone("absent,devices=12", 400ms);
        require(others.size() == 12, "twelve others");
        // Two-digit numbers fill the identifier's last digits, and index 10 is neighbour 11 after
        // sorting.
        EXPECT_EQ(others[11].first, "00000000-0000-4000-8000-000000000012");
        EXPECT_EQ(others[10].second.local_name, "Speaker 11");
    });
}

TEST(SimWorld, TheSameSeedGivesTheSameRun) {
    // record keeps the first five sighting strengths, each cast to a byte, then the raw
    // notification values of 300 ms after subscribing in a second world built from the same text.
    auto record = [](std::string text) {
        std::vector<std::vector<std::uint8_t>> out;
        run([&]() -> asio::awaitable<void> {
            auto seen = co_await sightings(text, 5);
            std::vector<std::uint8_t> rssi;
            // The cast wraps negative strengths into a byte; only equality between runs matters.
            for (auto& p : seen) rssi.push_back(static_cast<std::uint8_t>(p.rssi.value_or(0)));
            out.push_back(rssi);
            auto s = co_await open_gimbal(text);
            for (auto& n : co_await collect(s.notes, 300ms)) out.push_back(n.value);
        });
        return out;
    };
    // garbage makes the notifications carry random junk, so the bytes show whether the seed steers
    // them.
    const auto a = record("seed=5,garbage");
    const auto b = record("seed=5,garbage");
    const auto c = record("seed=6,garbage");
    ASSERT_GE(a.size(), 4u);
    ASSERT_GE(b.size(), 4u);
    // The runs may differ in length by a push; what both have is the same.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) EXPECT_EQ(a[i], b[i]) << i;
    EXPECT_NE(a[1], c[1]) << "another seed, other junk and another push seq";
}

// --- The notification byte stream ------------------------------------------------------------

TEST(SimWorld, ChunkCutsTheByteStreamIntoEqualNotifications) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("chunk=5");
        auto notes = co_await collect(s.notes, 600ms);
        std::size_t full = 0, bytes = 0;
        for (auto& n : notes) {
            // Every notification is from 1 to 5 bytes long.
            EXPECT_LE(n.value.size(), 5u);
            EXPECT_FALSE(n.value.empty());
            full += n.value.size() == 5;
            bytes += n.value.size();
        }
        // All but at most one are full; the short one is the tail sent when the stream paused.
        EXPECT_GE(full, notes.size() - 1) << "only a stream that paused sends a short one";
        auto frames = frames_of(notes, kFff4);
        EXPECT_GE(frames.size(), 5u);
        // 19-byte pushes in 5-byte pieces: the pieces cross frame boundaries.
        EXPECT_GE(bytes, frames.size() * 19);
        // Consecutive pushes carry consecutive sequence numbers, wrapping at 16 bits, so joining
        // the pieces lost no frame.
        for (std::size_t i = 1; i < frames.size(); ++i)
            EXPECT_EQ(frames[i].seq, static_cast<std::uint16_t>(frames[i - 1].seq + 1));

        // An acknowledgement still arrives whole, even when the stream is quiet.
        co_await s.send(gimbal::absolute(77, Axes{.pan = 5}, 1));
        auto after = acks(co_await frames_for(s, 400ms));
        // Exactly one acknowledgement arrives, carrying the command's sequence.
        require(after.size() == 1, "one acknowledgement");
        EXPECT_EQ(after[0].seq, 77);
    });
}

TEST(SimWorld, ChunkDeliversAQuietStreamsTailToo) {
    run([]() -> asio::awaitable<void> {
        // silent stops pushes, so the acknowledgement is the only data in the stream.
        auto s = co_await open_gimbal("chunk=5,silent");
        co_await s.send(gimbal::absolute(78, Axes{.pan = 5}, 1));
        auto notes = co_await collect(s.notes, 500ms);
        auto frames = frames_of(notes, kFff4);
        require(frames.size() == 1, "the acknowledgement");
        EXPECT_EQ(frames[0].seq, 78);
        // 14 bytes: two full notifications at once, the last 4 bytes once the stream pauses.
        require(notes.size() == 3, "three notifications");
        EXPECT_EQ(notes[2].value.size(), 4u);
    });
}

TEST(SimWorld, GarbagePutsJunkBeforeEachFrame) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("garbage");
        auto notes = co_await collect(s.notes, 500ms);
        require(notes.size() >= 5, "pushes");
        std::set<std::size_t> junk_lengths;
        for (auto& n : notes) {
            // The first 0x55 byte is taken as the frame's start; everything before it is junk,
            // from 1 to 8 bytes.
            auto start = std::find(n.value.begin(), n.value.end(), 0x55);
            const auto junk = static_cast<std::size_t>(start - n.value.begin());
            EXPECT_GE(junk, 1u);
            EXPECT_LE(junk, 8u);
            junk_lengths.insert(junk);
            auto f = Frame::decode(std::span(n.value).subspan(junk));
            EXPECT_TRUE(f.has_value()) << "one whole frame after the junk";
        }
        // At least two different junk lengths show the length varies between frames.
        EXPECT_GE(junk_lengths.size(), 2u);
        // The stream decoder skips the junk and yields one frame per notification.
        EXPECT_EQ(frames_of(notes, kFff4).size(), notes.size());
    });
}

TEST(SimWorld, ForeignNotifyAddsFff3WithFramesOfItsOwn) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("foreign-notify");
        // foreign-notify adds a notifying FFF3 characteristic to discovery.
        EXPECT_TRUE(std::any_of(s.gatt.begin(), s.gatt.end(), [](const ble::Characteristic& c) {
            return c.uuid == ble::uuid16(0xfff3) && (c.properties & ble::property::kNotify);
        }));
        // collect keeps notifications from every characteristic; frames_of splits them by UUID,
        // with a separate decoder for each.
        auto notes = co_await collect(s.notes, 800ms);
        auto foreign = frames_of(notes, ble::uuid16(0xfff3));
        auto own = frames_of(notes, kFff4);
        EXPECT_GE(foreign.size(), 2u);
        EXPECT_GE(own.size(), 8u);
        // FFF3 frames carry non-zero payloads, while the gimbal's own pushes stay all zero since
        // it was never moved.
        for (auto& f : foreign) EXPECT_NE(f.payload, std::vector<std::uint8_t>(6, 0));
        for (auto& f : own) EXPECT_EQ(f.payload, std::vector<std::uint8_t>(6, 0));
    });
}

// --- Pushes ----------------------------------------------------------------------------------

TEST(SimWorld, PushRateSettings) {
    struct Case {
        const char* text;
        std::size_t at_least, at_most;  // pushes in one second
    };
    // The ranges are loose because a one-second window catches a varying number of pushes; silent
    // wins over push-hz=50.
    const Case cases[] = {
        {"push-hz=5", 3, 8},         {"push-hz=0", 0, 0},    {"silent", 0, 0},
        {"silent,push-hz=50", 0, 0}, {"push-hz=50", 25, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        run([&]() -> asio::awaitable<void> {
            // Each case opens its own world inside its own run.
            auto s = co_await open_gimbal(c.text);
            auto n = pushes(co_await frames_for(s, 1s)).size();
            EXPECT_GE(n, c.at_least);
            EXPECT_LE(n, c.at_most);
        });
    }
}

TEST(SimWorld, PushDelayHoldsTheFirstPush) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("push-delay=0.6");
        const auto subscribed = Clock::now();
        auto first = co_await next_within(s.notes, 5s);
        require(first && *first, "a push");
        // The first notification of any kind must come at least 550 ms after subscribing, 50 ms
        // short of the setting.
        EXPECT_GE(Clock::now() - subscribed, 550ms);
    });
}

// --- Acknowledgements -----------------------------------------------------------------------

TEST(SimWorld, AckRefusesWithTheCodeAndTheGimbalStaysPut) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("ack=3");
        co_await s.send(gimbal::absolute(500, Axes{.pan = 20}, 0.2));
        auto frames = co_await frames_for(s, 600ms);
        auto a = acks(frames);
        require(a.size() == 1, "one acknowledgement");
        EXPECT_EQ(a[0].seq, 500);
        // The acknowledgement's payload is the single code byte.
        EXPECT_EQ(a[0].payload, std::vector<std::uint8_t>{3});
        // The last push is still all zero, so a refused command does not move the gimbal.
        EXPECT_EQ(pushes(frames).back().payload, std::vector<std::uint8_t>(6, 0));
    });
}

TEST(SimWorld, NoAckNeverAnswersButTheGimbalMoves) {
    run([]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("no-ack");
        co_await s.send(gimbal::absolute(501, Axes{.pan = 20}, 0.2));
        auto frames = co_await frames_for(s, 700ms);
        // With no-ack the command is carried out but nothing answers it.
        EXPECT_TRUE(acks(frames).empty());
        // pan 20 in tenths at offset 4.
        EXPECT_EQ(pushes(frames).back().payload,
                  (std::vector<std::uint8_t>{0, 0, 0, 0, 0xC8, 0x00}));
    });
}

TEST(SimWorld, AckFromAnswersOnlyTheNthTry) {
    run([]() -> asio::awaitable<void> {
        // The same target is sent twice under new sequences; the first try gets no answer within
        // 300 ms, and the second is answered under its own sequence.
        auto s = co_await open_gimbal("ack-from=2");
        const Axes target{.tilt = 15};
        co_await s.send(gimbal::absolute(600, target, 1));
        EXPECT_TRUE(acks(co_await frames_for(s, 300ms)).empty());
        co_await s.send(gimbal::absolute(601, target, 1));
        auto a = acks(co_await frames_for(s, 300ms));
        require(a.size() == 1, "the second try is answered");
        EXPECT_EQ(a[0].seq, 601);
    });
}

TEST(SimWorld, LateAckAnswersAfterASecond) {
    run([]() -> asio::awaitable<void> {
        // silent keeps pushes out, so the first notification must be the late acknowledgement.
        auto s = co_await open_gimbal("late-ack,silent");
        const auto sent = Clock::now();
        co_await s.send(gimbal::absolute(700, Axes{.roll = 5}, 1));
        auto first = co_await next_within(s.notes, 5s);
        require(first && *first, "the late acknowledgement");
        // 950 ms allows 50 ms under the one-second delay.
        EXPECT_GE(Clock::now() - sent, 950ms);
        auto f = Frame::decode((*first)->value);
        require(f.has_value(), "a frame");
        EXPECT_EQ(f->seq, 700);
    });
}

// --- The report -------------------------------------------------------------------------------

std::int64_t now_us() {
    // Microseconds since the steady clock's epoch, so these values can be compared with the
    // report's t_us.
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

TEST(SimWorld, ReportListsEveryFrameTheGimbalReceived) {
    testing_support::TempDir dir;
    const auto path = dir.file("report.json");
    // before and at_close bound every frame time in the report.
    const auto before = now_us();
    std::int64_t at_close = 0;
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open_gimbal("report=" + path);
        // Each of the first three commands is one frame in one write.
        co_await s.send(gimbal::heartbeat(0x0101));
        co_await s.send(gimbal::speed(0x0102, true, 20, 0, 0));
        co_await s.send(gimbal::absolute(0x0103, Axes{.pan = 90, .tilt = -30}, 2));
        // Frames split over writes, with junk in front, still count once each.
        auto hb = gimbal::heartbeat(0x0104).encode();
        // (Sized first and copied into: g++ 12 at -O3 warns falsely of an insert into a
        // two-byte vector here.)
        std::vector<std::uint8_t> junk_then_half(2 + 5);
        // Two junk bytes and the first five bytes of a heartbeat, with the rest in a second write,
        // so the gimbal has to join the frame across writes and skip the junk.
        junk_then_half[0] = 0x01;
        junk_then_half[1] = 0x02;
        std::copy(hb.begin(), hb.begin() + 5, junk_then_half.begin() + 2);
        std::vector<std::uint8_t> rest(hb.begin() + 5, hb.end());
        take(co_await s.gimbal->write_without_response(s.write, junk_then_half), "write");
        take(co_await s.gimbal->write_without_response(s.write, rest), "write");
        // Disconnecting writes the report, which is read back while the world still exists.
        take(co_await s.gimbal->disconnect(), "disconnect");
        at_close = now_us();
        // Written when the link closed, while the world still exists.
        auto doc = nlohmann::json::parse(testing_support::read_file(path));
        // Four frames: the split heartbeat counts once and the junk not at all.
        EXPECT_EQ(doc["frames"].size(), 4u);
        EXPECT_EQ(doc["connects"], 1);

        // A second connection counts, and the world's end writes the report again.
        take(co_await s.gimbal->connect(), "connect again");
    });
    // Read after run has returned, so this is the report written again when the world ended.
    const auto doc = nlohmann::json::parse(testing_support::read_file(path));
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["connects"], 2);
    // Both heartbeats count, including the split one.
    EXPECT_EQ(doc["heartbeats"], 2);
    const auto& frames = doc["frames"];
    ASSERT_EQ(frames.size(), 4u);
    // Each row holds command, sequence, flags and payload as hex text, in the order the frames
    // were written.
    const std::tuple<const char*, int, int, const char*> expected[] = {
        {"00/0e", 0x0101, 0x80, "00"},
        {"04/0c", 0x0102, 0x00, "c8 00 00 00 00 00 80"},
        {"04/14", 0x0103, 0x40, "84 03 00 00 d4 fe 05 14"},
        {"00/0e", 0x0104, 0x80, "00"},
    };
    std::int64_t last = before;
    // Times must never go back and must fall between before and at_close.
    for (std::size_t i = 0; i < 4; ++i) {
        auto& [cmd, seq, flags, payload] = expected[i];
        EXPECT_EQ(frames[i]["cmd"], cmd) << i;
        EXPECT_EQ(frames[i]["seq"], seq) << i;
        EXPECT_EQ(frames[i]["flags"], flags) << i;
        EXPECT_EQ(frames[i]["payload"], payload) << i;
        const std::int64_t t = frames[i]["t_us"];
        EXPECT_GE(t, last) << "in order, on the steady clock";
        EXPECT_LE(t, at_close);
        last = t;
    }
    // The keys, in the order given.
    const auto text = testing_support::read_file(path);
    // rfind at position 0 only checks whether the text starts with this prefix, so frames must be
    // the first key and t_us the first key of each frame.
    EXPECT_EQ(text.rfind("{\"frames\":[{\"t_us\":", 0), 0u) << text.substr(0, 40);
}

TEST(SimWorld, AReportThatCannotBeWrittenIsRefusedAtOnce) {
    // The report path is tried when the world is made, so a file in a missing directory fails here
    // and not at the world's end.
    auto m = zarvo::sim::make_manager(settings("report=/nonexistent-dir/report.json"));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("bad setting \"report=/nonexistent-dir/report.json\""),
              std::string::npos)
        << m.error();
    // The system's error text follows the setting in the message.
    EXPECT_NE(m.error().find("No such file or directory"), std::string::npos) << m.error();
}

}  // namespace
