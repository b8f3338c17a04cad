// The adapter, scanning and device selection.

#include <algorithm>
#include <deque>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "link_scan.hpp"
#include "link_wait.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// kProbeLimit bounds the wait for the library to list adapters, kPowerLimit bounds the wait for
// the first adapter to leave Undetermined, and kPowerPoll is the gap between state reads, so open
// reads the state about 30 times at most before giving up.
constexpr Duration kProbeLimit = 8s;
constexpr Duration kPowerLimit = 3s;
constexpr Duration kPowerPoll = 100ms;

// Only A to Z are folded: other bytes (UTF-8 included) compare as they are.
char ascii_lower(char c) {
    // 'Q' gives 'q' ('Q' - 'A' is 16, and 'a' + 16 is 'q'), while '[' and any byte of a multi-byte
    // character pass unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

bool equal_folded(std::string_view a, std::string_view b) {
    // Folding keeps the byte count, so strings of different sizes can never match and are rejected
    // before any byte is compared.
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Both sides are folded before the substring search, and an empty needle matches any haystack.
bool contains_folded(std::string_view haystack, std::string_view needle) {
    return ascii_lowered(haystack).find(ascii_lowered(needle)) != std::string::npos;
}

// Suspends only this coroutine, on its own executor, for `d`; open polls the adapter's power state
// with it.
asio::awaitable<void> pause(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Stopping a scan is tolerated to fail on every exit.
asio::awaitable<void> stop_quietly(ble::Adapter& adapter) {
    (void)co_await adapter.stop_scan();
}

}  // namespace

ble::Uuid fff0_uuid() {
    return ble::uuid16(0xfff0);
}
ble::Uuid fff4_uuid() {
    return ble::uuid16(0xfff4);
}
ble::Uuid fff5_uuid() {
    return ble::uuid16(0xfff5);
}

bool Found::looks_like_zarvo() const {
    // True on an advertised FFF0 service, or on a name containing "zarvo" in any ASCII case, such
    // as "My ZARVO 2".
    return fff0 || (name && contains_folded(*name, "zarvo"));
}

std::string Found::label() const {
    return name ? *name : id;
}

// With an id, the id must equal the device's id (ASCII case folded), and a name, when also given,
// must match as well. With only a name, a substring match decides. With neither, any device that
// looks like a Zarvo matches. For example, id "AA:BB" with name "cam" matches device "aa:bb" named
// "Cam 1".
bool Selector::matches(const Found& found) const {
    if (id) {
        if (!equal_folded(*id, found.id)) return false;
        if (!name) return true;
    } else if (!name) {
        return found.looks_like_zarvo();
    }
    // A device with no name never matches a name filter.
    return found.name && contains_folded(*found.name, *name);
}

std::string Selector::target_description() const {
    if (id) return "device " + *id;
    if (name) return "a device named like \"" + *name + "\"";
    return "a Zarvo (a device advertising FFF0 or named Zarvo)";
}

bool merge_found(std::vector<Found>& devices, const Found& sighting) {
    auto known = std::ranges::find(devices, sighting.id, &Found::id);
    if (known == devices.end()) {
        devices.push_back(sighting);
        return true;
    }
    // A change of name or FFF0 flag replaces the whole record, signal strength included. A repeat
    // sighting with only a new signal strength keeps the record and returns false, so on_change
    // never fires for signal strength alone.
    if (known->name != sighting.name || known->fff0 != sighting.fff0) {
        *known = sighting;
        return true;
    }
    if (sighting.rssi) known->rssi = sighting.rssi;
    return false;
}

asio::awaitable<Result<Bluetooth>> Bluetooth::open(ble::ManagerPtr manager,
                                                   asio::any_io_executor probe) {
    // Named, not written inside the co_await (the g++ 12 caveat, ble/one_shot.hpp).
    auto list_adapters = [manager] { return manager->adapters(); };
    // This token never fires, so only the answer or kProbeLimit ends the wait, and Cancelled
    // cannot come back.
    const Cancel no_cancel;
    auto listed = co_await detail::bounded<std::vector<ble::AdapterPtr>>(
        probe, kProbeLimit, no_cancel, std::move(list_adapters));
    if (listed.end == detail::WaitEnd::TimedOut)
        co_return fail(Error::ble(
            "Bluetooth didn't answer: if macOS is asking whether this program may use "
            "Bluetooth, allow it (System Settings > Privacy & Security > Bluetooth) and run "
            "again"));
    // The answer is set on every end except TimedOut, and TimedOut has already returned.
    auto& adapters = *listed.answer;
    if (!adapters) co_return fail(from_ble(adapters.error()));
    // Only the first adapter is used, and a null first entry counts as no adapter.
    if (adapters->empty() || !adapters->front()) co_return fail(Error::ble("no Bluetooth adapter"));
    ble::AdapterPtr adapter = adapters->front();

    // The deadline is fixed once, and each round reads the state before checking it, so a state
    // that turns PoweredOn just before the deadline is still caught.
    const auto deadline = detail::deadline_after(kPowerLimit);
    for (;;) {
        auto state = co_await adapter->state();
        if (!state) co_return fail(from_ble(state.error()));
        switch (*state) {
            case ble::AdapterState::PoweredOn:
                co_return Bluetooth(manager, adapter);
            case ble::AdapterState::PoweredOff:
                co_return fail(Error::ble("Bluetooth is off"));
            case ble::AdapterState::Undetermined:
                break;
        }
        if (Clock::now() >= deadline)
            co_return fail(Error::ble(
                "Bluetooth isn't ready: check it's on and that this app (or the terminal "
                "running vizizaru) is allowed in System Settings > Privacy & Security > "
                "Bluetooth"));
        co_await pause(kPowerPoll);
    }
}

asio::awaitable<Found> Bluetooth::found(ble::Peripheral& peripheral) {
    Found record;
    record.id = peripheral.id();
    // A failed or empty properties read leaves the record holding only the id. The local name wins
    // over the advertisement name.
    auto props = co_await peripheral.properties();
    if (props && *props) {
        const ble::PeripheralProperties& p = **props;
        record.name = p.local_name ? p.local_name : p.advertisement_name;
        record.rssi = p.rssi;
        const auto fff0 = fff0_uuid();
        record.fff0 = std::ranges::any_of(
            p.services, [&](const ble::Uuid& u) { return ble::normalise_uuid(u) == fff0; });
    }
    co_return record;
}

asio::awaitable<Result<ScanOutcome>> Bluetooth::scan(Duration timeout, Cancel cancel,
                                                     std::function<void(const Found&)> on_change,
                                                     std::function<bool(const Found&)> stop_when) {
    auto executor = co_await asio::this_coro::executor;

    // The event stream is taken before scanning starts, and each failure returns before start_scan
    // is called.
    auto events = co_await adapter_->events();
    if (!events) co_return fail(from_ble(events.error()));
    auto started = co_await adapter_->start_scan();
    if (!started) co_return fail(from_ble(started.error()));
    // The deadline counts from after start_scan, and deadline_after saturates, so a huge timeout
    // means no deadline.
    const auto deadline = detail::deadline_after(timeout);

    ScanOutcome outcome;
    std::deque<ble::PeripheralPtr> queue;
    // Peripherals the adapter already knows are queued first, so they are reported without a fresh
    // advertisement. A failed listing is ignored.
    if (auto known = co_await adapter_->peripherals(); known)
        queue.assign(known->begin(), known->end());

    for (;;) {
        // The queue is drained before waiting. stop_when sees every sighting, unchanged ones
        // included, while on_change hears only new or changed records.
        while (!queue.empty()) {
            ble::PeripheralPtr peripheral = std::move(queue.front());
            queue.pop_front();
            if (!peripheral) continue;
            const Found sighting = co_await found(*peripheral);
            if (merge_found(outcome.devices, sighting) && on_change) on_change(sighting);
            if (stop_when && stop_when(sighting)) {
                outcome.matched = std::move(peripheral);
                co_await stop_quietly(*adapter_);
                co_return outcome;
            }
        }

        // A fresh timer is made each round, but it aims at the same absolute deadline, so a stream
        // of events never extends the scan.
        asio::steady_timer timer(executor);
        timer.expires_at(deadline);
        // Index 0 is an event, 1 the deadline and 2 the cancel token. The `||` operator cancels
        // the losing waits.
        auto first = co_await ((*events)->next() || timer.async_wait(asio::use_awaitable) ||
                               cancel.cancelled());
        if (first.index() == 1) break;
        if (first.index() == 2) {
            co_await stop_quietly(*adapter_);
            co_return fail(Error::cancelled());
        }
        auto& event = std::get<0>(first);
        if (!event) break;  // the adapter's events ended: as at the deadline
        switch (event->kind) {
            case ble::CentralEvent::Kind::DeviceDiscovered:
            case ble::CentralEvent::Kind::DeviceUpdated:
                // Discovered and Updated both re-read the peripheral, so a renamed device is
                // merged again. A failed or null lookup drops the event.
                if (auto p = co_await adapter_->peripheral(event->id); p && *p)
                    queue.push_back(std::move(*p));
                break;
            case ble::CentralEvent::Kind::StateChanged:
                // Only PoweredOff ends the scan, and every other state change is ignored.
                if (event->state == ble::AdapterState::PoweredOff) {
                    co_await stop_quietly(*adapter_);
                    co_return fail(Error::ble("Bluetooth turned off"));
                }
                break;
            default:
                break;
        }
    }
    // The deadline or the end of events lands here, and the devices return with a null `matched`.
    co_await stop_quietly(*adapter_);
    co_return outcome;
}

asio::awaitable<Result<std::vector<Found>>> scan(ble::ManagerPtr manager, ScanOptions options) {
    auto bluetooth = co_await Bluetooth::open(std::move(manager), std::move(options.probe));
    if (!bluetooth) co_return fail(bluetooth.error());
    // A predicate that never stops, so the scan runs until its timeout, the end of events,
    // cancellation or power-off, and only the device list is kept.
    std::function<bool(const Found&)> never = [](const Found&) { return false; };
    auto outcome = co_await bluetooth->scan(options.timeout, options.cancel,
                                            std::move(options.on_change), std::move(never));
    if (!outcome) co_return fail(outcome.error());
    co_return std::move(outcome->devices);
}

}  // namespace zarvo
