#include "zarvo/cancel.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ble/one_shot.hpp"

namespace zarvo {

struct Cancel::Inner {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::vector<ble::OneShotPtr<>> waiters;
    std::map<std::uint64_t, std::function<void()>> hooks;
    std::uint64_t next_hook = 1;
};

Cancel::Cancel() : inner_(std::make_shared<Inner>()) {}

void Cancel::cancel() const {
    // Held for the call: a waiter it wakes may destroy the token it was called on (the last
    // copy of the state then goes here, after the lock is released).
    const auto inner = inner_;
    inner->cancelled.store(true, std::memory_order_release);
    std::lock_guard g(inner->lock);
    // The hooks first: a waiter woken below finds every alarm hooked to this token rung.
    auto hooks = std::exchange(inner->hooks, {});
    for (auto& [id, fire] : hooks) fire();
    ble::signal_all(inner->waiters);
}

Cancel::Hook Cancel::on_cancel(std::function<void()> fire) const {
    Hook hook;
    {
        std::lock_guard g(inner_->lock);
        if (!inner_->cancelled.load(std::memory_order_acquire)) {
            hook.inner_ = inner_;
            hook.id_ = inner_->next_hook++;
            inner_->hooks.emplace(hook.id_, std::move(fire));
            return hook;
        }
    }
    fire();
    return hook;
}

Cancel::Hook::Hook(Hook&& other) noexcept
    : inner_(std::move(other.inner_)), id_(std::exchange(other.id_, 0)) {}

Cancel::Hook& Cancel::Hook::operator=(Hook&& other) noexcept {
    if (this != &other) {
        Hook dropped(std::move(*this));
        inner_ = std::move(other.inner_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Cancel::Hook::~Hook() {
    // Taken under the lock the token fires under: a callback that has begun ends first.
    if (auto inner = inner_.lock()) {
        std::lock_guard g(inner->lock);
        inner->hooks.erase(id_);
    }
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
