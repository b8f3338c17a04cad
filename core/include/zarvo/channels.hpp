#pragma once
// The channels between a connection's background tasks and the command's task.

// A latest-value channel: one writer replaces the value (waking every waiting reader, also
// when the new value equals the old), readers see a whole value and wait for the next change.
// Pushes that come faster than a reader reads are coalesced: it only ever sees the newest.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/stream.hpp"

namespace zarvo {

template <class T>
class Latest {
    struct State {
        std::mutex lock;
        std::optional<T> value;
        std::uint64_t version = 0;
        bool writer_gone = false;
        std::vector<std::shared_ptr<ble::Wake>> waiters;

        void wake_all() {
            for (auto& w : waiters) w->try_send(asio::error_code{}, true);
            waiters.clear();
        }
    };

public:
    Latest() : state_(std::make_shared<State>()) {}

    // Replaces the value and wakes every waiting reader. Any thread.
    void set(T value) {
        std::lock_guard g(state_->lock);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all();
    }

    // The writer will write no more: waiting readers wake and learn it.
    void close() {
        std::lock_guard g(state_->lock);
        state_->writer_gone = true;
        state_->wake_all();
    }

    // A copy of the current value, or nothing when none was ever set.
    std::optional<T> get() const {
        std::lock_guard g(state_->lock);
        return state_->value;
    }

    // A reader for which the value present now counts as already seen.
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
            std::lock_guard g(state_->lock);
            seen_ = state_->version;
        }

        // Waits until the value changes after the last one seen. False when the writer is
        // gone (and nothing new is left to see). Can be abandoned (raced).
        asio::awaitable<bool> changed() {
            auto executor = co_await asio::this_coro::executor;
            for (;;) {
                auto wake = std::make_shared<ble::Wake>(executor, 1);
                {
                    std::lock_guard g(state_->lock);
                    if (state_->version != seen_) co_return true;
                    if (state_->writer_gone) co_return false;
                    state_->waiters.push_back(wake);
                }
                struct Withdraw {
                    State& s;
                    const std::shared_ptr<ble::Wake>& w;
                    ~Withdraw() {
                        std::lock_guard g(s.lock);
                        std::erase(s.waiters, w);
                    }
                } withdraw{*state_, wake};
                co_await ble::throw_if_abandoned();
                auto [ec, woken] = co_await wake->async_receive(
                    asio::experimental::as_tuple(asio::use_awaitable));
                if (ec) throw asio::system_error(ec);  // abandoned
            }
        }

        // The current value, which from now on counts as seen.
        std::optional<T> borrow_and_update() {
            std::lock_guard g(state_->lock);
            seen_ = state_->version;
            return state_->value;
        }

    private:
        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    Receiver subscribe() const { return Receiver(state_); }

private:
    std::shared_ptr<State> state_;
};

// A one-shot slot: carries at most one value from any thread to one waiting task. Closing it
// (or a second value) changes nothing once a value is there.
template <class T>
class OneShot {
public:
    // Puts the value in the slot; false when it already holds one or was closed. Any thread.
    bool set(T value) {
        std::lock_guard g(lock_);
        if (value_ || closed_) return false;
        value_ = std::move(value);
        wake();
        return true;
    }

    // No value will come: the waiter wakes with nothing.
    void close() {
        std::lock_guard g(lock_);
        closed_ = true;
        wake();
    }

    // The value, or nothing once the slot is closed without one. Can be abandoned (raced).
    asio::awaitable<std::optional<T>> wait() {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            auto w = std::make_shared<ble::Wake>(executor, 1);
            {
                std::lock_guard g(lock_);
                if (value_) co_return std::move(value_);
                if (closed_) co_return std::nullopt;
                waiter_ = w;
            }
            struct Withdraw {
                OneShot& s;
                const std::shared_ptr<ble::Wake>& w;
                ~Withdraw() {
                    std::lock_guard g(s.lock_);
                    if (s.waiter_ == w) s.waiter_.reset();
                }
            } withdraw{*this, w};
            co_await ble::throw_if_abandoned();
            auto [ec, woken] =
                co_await w->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) throw asio::system_error(ec);  // abandoned
        }
    }

private:
    void wake() {
        if (waiter_) {
            waiter_->try_send(asio::error_code{}, true);
            waiter_.reset();
        }
    }

    std::mutex lock_;
    std::optional<T> value_;
    bool closed_ = false;
    std::shared_ptr<ble::Wake> waiter_;
};

}  // namespace zarvo
