#pragma once
// Running the backend's awaitables in a test, and the stand-in devices the tests use.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/corebluetooth.hpp"
#include "cbstandin/world.hpp"

// Assertions for test bodies that are coroutines (gtest's ASSERT_* use a plain return).
#define CO_ASSERT(condition)                                 \
    if (!(condition)) {                                      \
        ADD_FAILURE() << "assertion failed: " << #condition; \
        co_return;                                           \
    } else                                                   \
        (void)0
#define CO_ASSERT_EQ(a, b) \
    if (!((a) == (b))) {   \
        EXPECT_EQ(a, b);   \
        co_return;         \
    } else                 \
        (void)0

namespace cbtest {

using namespace std::chrono_literals;

// Runs one test body on an io_context of its own; a body still running after `limit` fails
// the test (the backend never answered).
template <class Body>
void run(Body body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.run_for(limit);
    ASSERT_TRUE(done) << "the test body did not finish within " << limit.count() << " s";
    if (error) std::rethrow_exception(error);
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The awaitable's result, or nothing when it takes longer than `limit` (it is then abandoned).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(op) || sleep(limit));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

// The next item of a stream, or nothing when none comes within `limit` or the stream ended.
template <class T>
asio::awaitable<std::optional<T>> next(ble::Stream<T>& stream,
                                       std::chrono::milliseconds limit = 5000ms) {
    auto item = co_await within(stream.next(), limit);
    if (!item) co_return std::nullopt;
    co_return *item;
}

// Waits for the first event of `kind` (for `id` when given), skipping others.
inline asio::awaitable<std::optional<ble::CentralEvent>> event(
    ble::Stream<ble::CentralEvent>& stream, ble::CentralEvent::Kind kind,
    std::optional<std::string> id = std::nullopt, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return std::nullopt;
        auto e = co_await next(stream, left);
        if (!e) co_return std::nullopt;
        if (e->kind == kind && (!id || e->id == *id)) co_return e;
    }
}

inline const std::string kGimbalId = "6F1E0C2A-7B3D-4E5F-9A8B-1C2D3E4F5A6B";
inline const std::string kGimbalKey = "6f1e0c2a-7b3d-4e5f-9a8b-1c2d3e4f5a6b";
inline const std::string kFff0 = "0000fff0-0000-1000-8000-00805f9b34fb";
inline const std::string kFff4 = "0000fff4-0000-1000-8000-00805f9b34fb";
inline const std::string kFff5 = "0000fff5-0000-1000-8000-00805f9b34fb";
inline const std::string kCccd = "00002902-0000-1000-8000-00805f9b34fb";

// The gimbal's advertisement and GATT layout: FFF0 with notify FFF4 and write FFF5.
inline cbstandin::DeviceSpec gimbal_spec(std::string id = kGimbalId) {
    cbstandin::DeviceSpec spec;
    spec.identifier = std::move(id);
    spec.gap_name = "Zarvo-SC";
    spec.local_name = "Zarvo-SC";
    spec.rssi = -52;
    spec.advertised = {"FFF0"};
    spec.services = {
        {"180A", {{"2A29", 0x02, {}}}},
        {"FFF0", {{"FFF4", 0x10, {"2902"}}, {"FFF5", 0x04 | 0x08, {}}}},
    };
    return spec;
}

// A world with nothing in it, powered on; each test starts from one.
class World : public ::testing::Test {
  protected:
    void SetUp() override {
        cbstandin::reset();
        // Managers of earlier tests in this process let go of their scans on their own queues.
        for (int i = 0; i < 200 && cbstandin::scanning() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

// The lines a manager gives for the verbose trace.
class TraceLog {
  public:
    ble::corebluetooth::Options options() {
        return {[this](std::string_view line) {
            std::lock_guard hold(lock_);
            lines_.emplace_back(line);
        }};
    }
    std::vector<std::string> lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The first adapter of a fresh manager.
inline asio::awaitable<ble::AdapterPtr> open_adapter(ble::ManagerPtr& manager,
                                                     ble::corebluetooth::Options options = {}) {
    manager = ble::corebluetooth::make_manager(std::move(options));
    auto adapters = co_await manager->adapters();
    EXPECT_TRUE(adapters.has_value());
    if (!adapters || adapters->empty()) co_return nullptr;
    co_return adapters->front();
}

// Waits until `condition` holds (the stand-in's devices count what they see on their own
// thread); false when it still does not after `limit`.
template <class Condition>
asio::awaitable<bool> until(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await sleep(2ms);
    }
    co_return true;
}

inline const ble::Characteristic kFff4Char{kFff4, kFff0, ble::property::kNotify, {kCccd}};
inline const ble::Characteristic kFff5Char{
    kFff5, kFff0, ble::property::kWriteWithoutResponse | ble::property::kWrite, {}};

// An adapter with the device in sight, its events, and the device's peripheral.
struct Session {
    ble::ManagerPtr manager;
    ble::AdapterPtr adapter;
    ble::StreamPtr<ble::CentralEvent> events;
    ble::PeripheralPtr peripheral;
};

inline asio::awaitable<std::optional<Session>> sight(const std::string& id = kGimbalKey,
                                                     ble::corebluetooth::Options options = {}) {
    Session s;
    s.adapter = co_await open_adapter(s.manager, std::move(options));
    if (!s.adapter) co_return std::nullopt;
    auto events = co_await s.adapter->events();
    if (!events) co_return std::nullopt;
    s.events = *events;
    if (!co_await s.adapter->start_scan()) co_return std::nullopt;
    if (!co_await event(*s.events, ble::CentralEvent::Kind::DeviceDiscovered, id))
        co_return std::nullopt;
    if (!co_await s.adapter->stop_scan()) co_return std::nullopt;
    auto peripheral = co_await s.adapter->peripheral(id);
    if (!peripheral) co_return std::nullopt;
    s.peripheral = *peripheral;
    co_return s;
}

// Connected, discovered, subscribed to FFF4, with the notification stream open.
inline asio::awaitable<std::optional<std::pair<Session, ble::StreamPtr<ble::Notification>>>>
open_link(ble::corebluetooth::Options options = {}) {
    auto s = co_await sight(kGimbalKey, std::move(options));
    if (!s) co_return std::nullopt;
    if (!co_await s->peripheral->connect()) co_return std::nullopt;
    if (!co_await s->peripheral->discover_services()) co_return std::nullopt;
    auto notifications = co_await s->peripheral->notifications();
    if (!notifications) co_return std::nullopt;
    if (!co_await s->peripheral->subscribe(kFff4Char)) co_return std::nullopt;
    co_return std::make_pair(std::move(*s), *notifications);
}

// True when the stream has ended (rather than only being quiet).
inline asio::awaitable<bool> ended(ble::Stream<ble::Notification>& stream) {
    auto item = co_await within(stream.next(), 5000ms);
    co_return item.has_value() && !item->has_value();
}

}  // namespace cbtest
