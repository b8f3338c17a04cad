#pragma once
// The channels between a connection's background tasks and the command's task: the latest
// value here, and the one-shot slot of the BLE layer (ble/one_shot.hpp).

// A latest-value channel: one writer replaces the value (waking every waiting reader, also
// when the new value equals the old), readers see a whole value and wait for the next change.
// Pushes that come faster than a reader reads are coalesced: it only ever sees the newest.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/one_shot.hpp"

namespace zarvo {

template <class T>
class Latest {
    struct State {
        std::mutex lock;
        std::optional<T> value;
        std::uint64_t version = 0;
        bool writer_gone = false;
        std::vector<ble::OneShotPtr<>> waiters;

        void wake_all() { ble::signal_all(waiters); }
    };

public:
    Latest() : state_(std::make_shared<State>()) {}

    // Replaces the value and wakes every waiting reader. Any thread.
    void set(T value) {
        // Held for the call: a reader it wakes may destroy this channel meanwhile.
        const auto state = state_;
        std::lock_guard g(state->lock);
        state->value = std::move(value);
        ++state->version;
        state->wake_all();
    }

    // The writer will write no more: waiting readers wake and learn it.
    void close() {
        const auto state = state_;  // as in set()
        std::lock_guard g(state->lock);
        state->writer_gone = true;
        state->wake_all();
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
            for (;;) {
                auto wake = ble::one_shot();
                {
                    std::lock_guard g(state_->lock);
                    if (state_->version != seen_) co_return true;
                    if (state_->writer_gone) co_return false;
                    ble::add_waiter(state_->waiters, wake);
                }
                co_await wake->wait();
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

using ble::OneShot;

}  // namespace zarvo
