#pragma once
// Waits of the link that a Bluetooth library may never answer.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/channels.hpp"
#include "zarvo/link.hpp"

namespace zarvo::detail {

// `now + after`, held at the clock's end instead of overflowing.
inline Clock::time_point deadline_after(Duration after) {
    const auto now = Clock::now();
    if (after > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + after;
}

enum class WaitEnd { Answered, TimedOut, Cancelled };

template <class T>
struct Bounded {
    WaitEnd end = WaitEnd::Answered;
    std::optional<ble::Result<T>> answer;  // set when Answered
};

template <class T, class Call>
asio::awaitable<void> deliver(Call call, std::shared_ptr<OneShot<ble::Result<T>>> slot) {
    try {
        slot->set(co_await call());
    } catch (const std::exception& e) {
        slot->set(ble::fail(ble::Failure::Kind::Runtime, e.what()));
    }
}

// Runs `call()` (a library operation returning an awaitable of ble::Result<T>) detached on
// `executor`, and waits for its answer at most `limit`, or until `cancel` fires. An operation
// whose answer does not come in time is abandoned where it runs: its late answer is dropped.
// The operation must not depend on the caller's frame (capture what it needs by value).
template <class T, class Call>
asio::awaitable<Bounded<T>> bounded(asio::any_io_executor executor, Duration limit,
                                    const Cancel& cancel, Call call) {
    using namespace asio::experimental::awaitable_operators;
    auto here = co_await asio::this_coro::executor;
    if (!executor) executor = here;
    auto slot = std::make_shared<OneShot<ble::Result<T>>>();
    asio::co_spawn(executor, deliver<T>(std::move(call), slot), asio::detached);

    asio::steady_timer timer(here);
    timer.expires_at(deadline_after(limit));
    auto first =
        co_await (slot->wait() || timer.async_wait(asio::use_awaitable) || cancel.cancelled());
    Bounded<T> result;
    switch (first.index()) {
        case 0:
            result.answer = std::move(std::get<0>(first));
            if (!result.answer)  // the slot closed without an answer: cannot happen, but say so
                result.answer = ble::fail(ble::Failure::Kind::Runtime, "no answer");
            break;
        case 1:
            result.end = WaitEnd::TimedOut;
            break;
        default:
            result.end = WaitEnd::Cancelled;
            break;
    }
    co_return result;
}

}  // namespace zarvo::detail
