/*
 * Manager lists adapters. Adapter reports its power state, hands out event streams and looks up
 * Peripherals by id. Peripheral plays one device from connect through subscription, notifications
 * and writes. Each class has public fields a test sets as the script, methods the test calls to
 * act as the device or adapter, and counters or copies it reads afterwards to see what the link
 * did. Streams are created on the executor given at construction, and the hang flags pair with
 * release() so a waiting coroutine can finish.
 */
#pragma once
// A scriptable stand-in for the Bluetooth LE central interface, for unit tests of the link.
// Every operation answers at once on the caller's executor, except the ones told to hang,
// which wait until `release()` (so that a test can end cleanly). Thread-safe: the link calls
// it from its background tasks too.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "zarvo/cancel.hpp"

namespace fake {

// Waits until the test releases it.
inline asio::awaitable<void> hang_until(zarvo::Cancel release) {
    // Suspends until the token passed in is cancelled, which release() does.
    co_await release.cancelled();
}

// The public fields are the script and are read at each call, so a test can change them between
// steps of the link.
class Peripheral : public ble::Peripheral {
  public:
    Peripheral(asio::any_io_executor executor, std::string id)
        : executor_(std::move(executor)), id_(std::move(id)) {}

    // Script --------------------------------------------------------------------------------
    // Property snapshots, one per read; the last one repeats. Nothing: no properties known.
    void set_properties(std::vector<std::optional<ble::PeripheralProperties>> snapshots) {
        std::lock_guard g(lock_);
        // Replaces any earlier script; snapshots are served from the front.
        snapshots_.assign(snapshots.begin(), snapshots.end());
    }
    void fail_properties(bool fail) {
        std::lock_guard g(lock_);
        fail_properties_ = fail;
    }
    // Each failure, when set, is returned by its matching interface call in place of success.
    std::optional<ble::Failure> connect_failure, discover_failure, characteristics_failure,
        notifications_failure, subscribe_failure;
    // Make connect or discover_services wait until release().
    bool hang_connect = false, hang_discover = false;
    // Returned as-is by characteristics().
    std::vector<ble::Characteristic> gatt;
    // Notified as soon as the link subscribes (frames that arrive during the set-up).
    std::vector<ble::Notification> on_subscribe;

    // Fails every write from the `n`-th one on (0: the first) with `failure`.
    void fail_writes_from(std::size_t n, ble::Failure failure) {
        std::lock_guard g(lock_);
        // writes_attempted_ counts only while a failure is set, so n counts the writes attempted
        // after this call, not the link's earlier ones.
        write_failure_ = {n, std::move(failure)};
    }

    // The gimbal's side -------------------------------------------------------------------------
    bool notify(const ble::Uuid& uuid, std::vector<std::uint8_t> value) {
        // Returns false when the link has not opened a notification stream yet; otherwise it
        // reports whether the stream took the value.
        auto s = stream();
        return s && s->push(ble::Notification{uuid, std::move(value)});
    }
    void end_notifications() {
        // Ends the link's current notification stream; without a stream it does nothing.
        if (auto s = stream()) s->close();
    }

    // What the link did -------------------------------------------------------------------------
    std::vector<std::vector<std::uint8_t>> writes() const {
        // Copies under the lock so the test can read while link tasks still write.
        std::lock_guard g(lock_);
        return writes_;
    }
    int disconnects() const {
        std::lock_guard g(lock_);
        return disconnects_;
    }
    std::vector<ble::Uuid> subscribed() const {
        std::lock_guard g(lock_);
        return subscribed_;
    }
    // Wakes every hang_until waiting on this peripheral's token; the hanging call then fails.
    void release() const { release_.cancel(); }

    // The interface -----------------------------------------------------------------------------
    std::string id() const override { return id_; }

    asio::awaitable<ble::Result<std::optional<ble::PeripheralProperties>>> properties() override {
        std::lock_guard g(lock_);
        // A scripted failure wins over any snapshots.
        if (fail_properties_) co_return ble::fail(ble::Failure::Kind::DeviceNotFound);
        // An empty script answers with no properties rather than a failure.
        if (snapshots_.empty()) co_return std::optional<ble::PeripheralProperties>{};
        auto snapshot = snapshots_.front();
        // The last snapshot is never popped, so it answers every later read.
        if (snapshots_.size() > 1) snapshots_.pop_front();
        co_return snapshot;
    }

    asio::awaitable<ble::Result<void>> connect() override {
        if (hang_connect) co_await hang_until(release_);
        // hang_connect is tested again after waking, so a released connect fails with NotSupported
        // "released" instead of falling through to success.
        if (hang_connect) co_return ble::fail(ble::Failure::Kind::NotSupported, "released");
        // Without a hang, a scripted failure is returned; otherwise the call succeeds.
        if (connect_failure) co_return ble::fail(*connect_failure);
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<void>> discover_services() override {
        if (hang_discover) co_await hang_until(release_);
        // Same as connect: a released discovery fails.
        if (hang_discover) co_return ble::fail(ble::Failure::Kind::NotSupported, "released");
        if (discover_failure) co_return ble::fail(*discover_failure);
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<std::vector<ble::Characteristic>>> characteristics() override {
        if (characteristics_failure) co_return ble::fail(*characteristics_failure);
        co_return gatt;
    }
    asio::awaitable<ble::Result<ble::StreamPtr<ble::Notification>>> notifications() override {
        // A scripted failure returns before any stream is made, leaving the previous stream in
        // place.
        if (notifications_failure) co_return ble::fail(*notifications_failure);
        std::lock_guard g(lock_);
        // Each call makes a new stream and keeps only that one, so notify, end_notifications,
        // subscribe and disconnect reach just the latest.
        notifications_ = std::make_shared<ble::Stream<ble::Notification>>(executor_);
        co_return notifications_;
    }
    asio::awaitable<ble::Result<void>> subscribe(const ble::Characteristic& c) override {
        // A failed subscribe is not recorded in subscribed_.
        if (subscribe_failure) co_return ble::fail(*subscribe_failure);
        std::lock_guard g(lock_);
        subscribed_.push_back(c.uuid);
        // on_subscribe is pushed on every subscribe call, so subscribing to two characteristics
        // delivers it twice; nothing is pushed if notifications() has not been called yet.
        if (notifications_)
            for (const auto& n : on_subscribe) notifications_->push(n);
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<void>> write_without_response(
        const ble::Characteristic&, std::vector<std::uint8_t> bytes) override {
        std::lock_guard g(lock_);
        // The post-increment compares the count before this attempt, so with n = 0 the very first
        // write fails.
        if (write_failure_ && writes_attempted_++ >= write_failure_->first)
            co_return ble::fail(write_failure_->second);
        // Only writes that succeed are kept.
        writes_.push_back(std::move(bytes));
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<void>> disconnect() override {
        std::lock_guard g(lock_);
        // Counted every time, and it never fails; closing the stream lets a link task reading
        // notifications see the end.
        ++disconnects_;
        if (notifications_) notifications_->close();
        co_return ble::Result<void>{};
    }

  private:
    // Copies the pointer under the lock so push and close run outside lock_.
    ble::StreamPtr<ble::Notification> stream() {
        std::lock_guard g(lock_);
        return notifications_;
    }

    asio::any_io_executor executor_;
    std::string id_;
    mutable std::mutex lock_;
    // The front is the next answer; see properties().
    std::deque<std::optional<ble::PeripheralProperties>> snapshots_;
    bool fail_properties_ = false;
    // The index of the first failing write and the failure to return from then on.
    std::optional<std::pair<std::size_t, ble::Failure>> write_failure_;
    std::size_t writes_attempted_ = 0;
    std::vector<std::vector<std::uint8_t>> writes_;
    int disconnects_ = 0;
    std::vector<ble::Uuid> subscribed_;
    // The most recent stream from notifications(); null until the first call.
    ble::StreamPtr<ble::Notification> notifications_;
    zarvo::Cancel release_;
};

// Streams handed out by events() are kept for the adapter's whole lifetime, so emit and end_events
// reach every one, including streams the link no longer reads.
class Adapter : public ble::Adapter {
  public:
    explicit Adapter(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Script --------------------------------------------------------------------------------
    // States answered one per read; the last one repeats.
    std::deque<ble::Result<ble::AdapterState>> states{ble::AdapterState::PoweredOn};
    // A set failure makes its matching call fail. start_failure also skips the starts count and
    // the on_start events.
    std::optional<ble::Failure> events_failure, start_failure, stop_failure, list_failure,
        lookup_failure;
    // With `events_failure`: this many calls for an event stream still work (-1: none).
    int events_working_calls = -1;
    // Pushed into every event stream when scanning starts (the scan's own sightings).
    std::vector<ble::CentralEvent> on_start;
    // Closes each stream right after its on_start events, as if the scan ended.
    bool end_events_on_start = false;
    // Answered by peripherals().
    std::vector<ble::PeripheralPtr> known;
    // Answered by peripheral(id); an id missing here fails with DeviceNotFound.
    std::map<std::string, ble::PeripheralPtr> lookup;

    // Keys the peripheral by its id, replacing any earlier peripheral with the same id.
    void add(const std::shared_ptr<Peripheral>& p) { lookup[p->id()] = p; }

    // Pushes an event into every open event stream. Any thread.
    void emit(const ble::CentralEvent& event) {
        std::lock_guard g(lock_);
        // Only streams opened before this call get the event.
        for (auto& s : streams_) s->push(event);
    }
    void end_events() {
        std::lock_guard g(lock_);
        for (auto& s : streams_) s->close();
    }

    // What the link did -------------------------------------------------------------------------
    int state_reads() const {
        std::lock_guard g(lock_);
        return state_reads_;
    }
    int starts() const {
        std::lock_guard g(lock_);
        return starts_;
    }
    int stops() const {
        std::lock_guard g(lock_);
        return stops_;
    }

    // The interface -----------------------------------------------------------------------------
    asio::awaitable<ble::Result<ble::AdapterState>> state() override {
        std::lock_guard g(lock_);
        // Counted before the answer is taken, so every read shows in state_reads.
        ++state_reads_;
        auto s = states.front();
        // The last state stays, so a single scripted state answers every read.
        if (states.size() > 1) states.pop_front();
        co_return s;
    }
    asio::awaitable<ble::Result<ble::StreamPtr<ble::CentralEvent>>> events() override {
        std::lock_guard g(lock_);
        // event_calls_ advances only while events_failure is set. The first
        // max(events_working_calls, 0) such calls succeed, so -1 and 0 both fail from the first
        // call; with 2, two calls return streams and the third fails.
        if (events_failure && event_calls_++ >= std::max(events_working_calls, 0))
            co_return ble::fail(*events_failure);
        auto s = std::make_shared<ble::Stream<ble::CentralEvent>>(executor_);
        streams_.push_back(s);
        co_return s;
    }
    asio::awaitable<ble::Result<void>> start_scan() override {
        std::lock_guard g(lock_);
        // A failed start pushes nothing and is not counted.
        if (start_failure) co_return ble::fail(*start_failure);
        ++starts_;
        for (auto& s : streams_) {
            // on_start goes into every stream opened so far, including streams from earlier scans.
            for (const auto& e : on_start) s->push(e);
            if (end_events_on_start) s->close();
        }
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<void>> stop_scan() override {
        std::lock_guard g(lock_);
        // Unlike start_scan, a stop is counted even when it fails.
        ++stops_;
        if (stop_failure) co_return ble::fail(*stop_failure);
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<std::vector<ble::PeripheralPtr>>> peripherals() override {
        // A scripted failure wins over the list.
        if (list_failure) co_return ble::fail(*list_failure);
        co_return known;
    }
    asio::awaitable<ble::Result<ble::PeripheralPtr>> peripheral(const std::string& id) override {
        // lookup_failure is checked before the map, so it fails even for a known id.
        if (lookup_failure) co_return ble::fail(*lookup_failure);
        auto it = lookup.find(id);
        if (it == lookup.end()) co_return ble::fail(ble::Failure::Kind::DeviceNotFound);
        co_return it->second;
    }

  private:
    asio::any_io_executor executor_;
    mutable std::mutex lock_;
    std::vector<ble::StreamPtr<ble::CentralEvent>> streams_;
    // event_calls_ counts events() calls only while a failure is scripted.
    int state_reads_ = 0, starts_ = 0, stops_ = 0, event_calls_ = 0;
};

// Answers the adapter list, fails, or hangs until release(); a released hang always fails.
class Manager : public ble::Manager {
  public:
    std::vector<ble::AdapterPtr> adapters_listed;
    std::optional<ble::Failure> failure;
    bool hang = false;

    void release() const { release_.cancel(); }

    asio::awaitable<ble::Result<std::vector<ble::AdapterPtr>>> adapters() override {
        if (hang) {
            co_await hang_until(release_);
            co_return ble::fail(ble::Failure::Kind::NotSupported, "released");
        }
        if (failure) co_return ble::fail(*failure);
        co_return adapters_listed;
    }

  private:
    // The token that release() cancels; it is waited on only when hang is set.
    zarvo::Cancel release_;
};

// Event shorthands.
inline ble::CentralEvent discovered(std::string id) {
    // Device events carry an id and no state.
    return {ble::CentralEvent::Kind::DeviceDiscovered, std::move(id), {}};
}
inline ble::CentralEvent updated(std::string id) {
    return {ble::CentralEvent::Kind::DeviceUpdated, std::move(id), {}};
}
inline ble::CentralEvent disconnected(std::string id) {
    return {ble::CentralEvent::Kind::DeviceDisconnected, std::move(id), {}};
}
inline ble::CentralEvent powered(ble::AdapterState state) {
    // A state change carries the new state and an empty id.
    return {ble::CentralEvent::Kind::StateChanged, {}, state};
}

}  // namespace fake
