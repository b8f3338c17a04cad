#pragma once
// Driving the simulated world from a test: run a coroutine to its end on the test's thread,
// with waits that give up after a time limit instead of hanging the test.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "zarvo/duml.hpp"
#include "zarvo_sim/settings.hpp"
#include "zarvo_sim/simulator.hpp"

namespace simtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `body` on a fresh io_context until it ends; a body that has not ended after `limit`
// fails the test.
template <class Body>
void run(Body body, std::chrono::seconds limit = std::chrono::seconds(30)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(limit);
    ASSERT_TRUE(done) << "the test body did not finish in time";
    if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The next item of `stream`, nothing when it ended, or a timeout (the outer nothing).
template <class T>
asio::awaitable<std::optional<std::optional<T>>> next_within(const ble::StreamPtr<T>& stream,
                                                             Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (stream->next() || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
}

// Every item that arrives on `stream` during `span` (stops early when it ends).
template <class T>
asio::awaitable<std::vector<T>> collect(const ble::StreamPtr<T>& stream, Clock::duration span) {
    std::vector<T> out;
    const auto end = Clock::now() + span;
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) break;
        auto item = co_await next_within(stream, end - now);
        if (!item || !*item) break;
        out.push_back(std::move(**item));
    }
    co_return out;
}

inline zarvo::sim::Settings settings(std::string_view text) {
    auto s = zarvo::sim::parse_settings(text);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(zarvo::sim::Settings{});
}

inline ble::ManagerPtr world(std::string_view text) {
    auto m = zarvo::sim::make_manager(settings(text));
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? *m : nullptr;
}

// The frames in a list of notification values, reassembled as the tool does.
inline std::vector<zarvo::Frame> frames_of(const std::vector<ble::Notification>& notes,
                                           const ble::Uuid& uuid) {
    zarvo::StreamDecoder d;
    std::vector<zarvo::Frame> out;
    for (auto& n : notes)
        if (n.uuid == uuid)
            for (auto& f : d.push(n.value)) out.push_back(std::move(f));
    return out;
}

// Fails the test from inside a coroutine (where ASSERT cannot return).
inline void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

template <class T>
T take(ble::Result<T> r, const std::string& what) {
    require(r.has_value(), what + ": " + (r ? std::string() : r.error().message()));
    return std::move(*r);
}

inline void take(ble::Result<void> r, const std::string& what) {
    require(r.has_value(), what + ": " + (r ? std::string() : r.error().message()));
}

// The kind of a result that must be a failure.
template <class T>
ble::Failure::Kind failure_kind(const ble::Result<T>& r) {
    require(!r.has_value(), "a failure, not a success");
    return r.error().kind;
}

inline const std::string kGimbal{zarvo::sim::kGimbalId};

// A world with the gimbal found, connected, discovered and (unless told not to) subscribed.
struct Session {
    ble::ManagerPtr manager;
    ble::AdapterPtr adapter;
    ble::StreamPtr<ble::CentralEvent> events;
    ble::PeripheralPtr gimbal;
    std::vector<ble::Characteristic> gatt;
    ble::StreamPtr<ble::Notification> notes;
    ble::Characteristic notify, write;

    asio::awaitable<void> send(const zarvo::Frame& f) {
        take(co_await gimbal->write_without_response(write, f.encode()), "write");
    }
};

// The first adapter of `manager`, scanned until the gimbal shows up.
inline asio::awaitable<Session> find_gimbal(ble::ManagerPtr manager) {
    Session s;
    s.manager = std::move(manager);
    auto adapters = take(co_await s.manager->adapters(), "adapters");
    require(adapters.size() == 1, "one adapter");
    s.adapter = adapters[0];
    s.events = take(co_await s.adapter->events(), "events");
    take(co_await s.adapter->start_scan(), "start_scan");
    for (;;) {
        auto e = co_await next_within(s.events, 3s);
        require(e && *e, "the gimbal is seen");
        if ((*e)->id == kGimbal) break;
    }
    take(co_await s.adapter->stop_scan(), "stop_scan");
    s.gimbal = take(co_await s.adapter->peripheral(kGimbal), "peripheral");
    co_return s;
}

inline asio::awaitable<Session> open_gimbal(std::string_view text, bool subscribe = true) {
    auto s = co_await find_gimbal(world(text));
    take(co_await s.gimbal->connect(), "connect");
    take(co_await s.gimbal->discover_services(), "discover");
    s.gatt = take(co_await s.gimbal->characteristics(), "characteristics");
    for (auto& c : s.gatt) {
        if (c.uuid == ble::uuid16(0xfff4)) s.notify = c;
        if (c.uuid == ble::uuid16(0xfff5)) s.write = c;
    }
    s.notes = take(co_await s.gimbal->notifications(), "notifications");
    if (subscribe) take(co_await s.gimbal->subscribe(s.notify), "subscribe");
    co_return s;
}

}  // namespace simtest
