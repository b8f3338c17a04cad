#pragma once
// The one way a task here waits for what another thread does: a one-shot slot. A backend's
// thread (or any other) sets it once; the one task that waits for it wakes on its own
// executor. Streams, latest-value channels, cancellation and every call answered from a
// backend's thread are built on it.
//
// Coroutine pitfall of g++ 12, for every coroutine of the project: it destroys twice a
// temporary, a closure or an aggregate built inside a co_await expression
// (`co_await f([p] {...})`, `co_await g(Frame{...})`, `co_await h({1, 2})`, an aggregate
// initialised from `co_await ...`), and rejects some of them outright. Name such a value in a
// statement of its own first, then co_await. The code elsewhere points here when it does so.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ble/asio.hpp"

namespace ble {

// A race of waits may cancel a wait before it has begun; Asio then has no operation to
// cancel, so a wait first checks whether its coroutine was already told to stop.
inline asio::awaitable<void> throw_if_abandoned() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// What a slot carries when the news is only that something happened.
struct Signal {};

// Carries at most one value from any thread to one waiting task. A second value, or closing
// the slot once a value is there, changes nothing. The slot may outlive its waiter (a backend
// answering a call that was abandoned meanwhile): the value is then simply never taken.
template <class T = Signal>
class OneShot {
  public:
    // Puts the value in the slot; false when it already holds one or was closed. Any thread.
    bool set(T value) {
        std::lock_guard g(lock_);
        if (value_ || closed_) return false;
        value_.emplace(std::move(value));
        wake();
        return true;
    }

    // No value will come: the waiter wakes with nothing. Any thread.
    void close() {
        std::lock_guard g(lock_);
        closed_ = true;
        wake();
    }

    // The value (taken out of the slot), or nothing once the slot is closed without one. One
    // waiter at a time. Can be abandoned (raced against another wait): it then throws
    // asio's operation_aborted and leaves the slot as it was.
    asio::awaitable<std::optional<T>> wait() {
        // The channel that wakes this task lives in its frame: whatever belongs to the task's
        // executor is destroyed on the task's side, never by the thread that sets the slot.
        Wake wake(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard g(lock_);
            if (value_ || closed_) co_return take();
            waiter_ = &wake;
        }
        struct Withdraw {
            OneShot& slot;
            ~Withdraw() {
                std::lock_guard g(slot.lock_);
                slot.waiter_ = nullptr;
            }
        } withdraw{*this};
        co_await throw_if_abandoned();
        auto [ec, woken] =
            co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);  // abandoned
        std::lock_guard g(lock_);
        co_return take();
    }

  private:
    // (The flag dates from Asio 1.22, which could not instantiate a channel of void(error_code)
    // alone; Boost 1.81's Asio 1.26 can, and the flag is harmless. Still true in 1.26: a
    // buffered channel whose receive was cancelled takes no more items, hence one per wait.)
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

    void wake() {
        if (waiter_) waiter_->try_send(boost::system::error_code{}, true);
    }

    std::optional<T> take() {
        std::optional<T> out = std::move(value_);
        value_.reset();
        closed_ = true;  // taken: the slot is spent
        return out;
    }

    std::mutex lock_;
    std::optional<T> value_;
    bool closed_ = false;
    Wake* waiter_ = nullptr;  // the waiting task's channel, while it waits
};

template <class T = Signal>
using OneShotPtr = std::shared_ptr<OneShot<T>>;

// A fresh slot for one wait, to be handed to the thread that will set it.
template <class T = Signal>
OneShotPtr<T> one_shot() {
    return std::make_shared<OneShot<T>>();
}

// Wakes every slot of a list of waiters (each with a Signal) and empties the list. The caller
// holds the lock that guards the list.
template <class List>
void signal_all(List& waiters) {
    for (auto& w : waiters) w->set(Signal{});
    waiters.clear();
}

// Adds a waiter's slot to a list, first dropping the slots whose waiters are gone (abandoned
// waits: the list holds their only reference), so a list raced against timers stays small. The
// caller holds the lock that guards the list.
template <class List>
void add_waiter(List& waiters, const OneShotPtr<>& slot) {
    std::erase_if(waiters, [](const OneShotPtr<>& w) { return w.use_count() == 1; });
    waiters.push_back(slot);
}

}  // namespace ble
