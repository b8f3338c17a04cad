#include "zarvo/cancel.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "ble/one_shot.hpp"

namespace zarvo {

struct Cancel::Inner {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::vector<ble::OneShotPtr<>> waiters;
};

Cancel::Cancel() : inner_(std::make_shared<Inner>()) {}

void Cancel::cancel() const {
    // Held for the call: a waiter it wakes may destroy the token it was called on (the last
    // copy of the state then goes here, after the lock is released).
    const auto inner = inner_;
    inner->cancelled.store(true, std::memory_order_release);
    std::lock_guard g(inner->lock);
    ble::signal_all(inner->waiters);
}

bool Cancel::is_cancelled() const {
    return inner_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> Cancel::cancelled() const {
    auto inner = inner_;
    auto wake = ble::one_shot();
    {
        // The flag is read under the lock cancel() takes: a cancel either is seen here or
        // finds this waiter in the list.
        std::lock_guard g(inner->lock);
        if (inner->cancelled.load(std::memory_order_acquire)) co_return;
        ble::add_waiter(inner->waiters, wake);
    }
    co_await wake->wait();
}

}  // namespace zarvo
