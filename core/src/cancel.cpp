#include "zarvo/cancel.hpp"

#include "ble/stream.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zarvo {
using ble::Wake;

struct Cancel::Inner {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::vector<std::shared_ptr<Wake>> waiters;

    void unregister(const std::shared_ptr<Wake>& w) {
        std::lock_guard g(lock);
        std::erase(waiters, w);
    }
};

Cancel::Cancel() : inner_(std::make_shared<Inner>()) {}

void Cancel::cancel() const {
    inner_->cancelled.store(true, std::memory_order_release);
    std::lock_guard g(inner_->lock);
    for (auto& w : inner_->waiters) w->try_send(asio::error_code{}, true);
}

bool Cancel::is_cancelled() const {
    return inner_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> Cancel::cancelled() const {
    auto inner = inner_;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Register before reading the flag: a cancel() in between still finds the entry.
        auto wake = std::make_shared<Wake>(executor, 1);
        {
            std::lock_guard g(inner->lock);
            inner->waiters.push_back(wake);
        }
        struct Unregister {
            Inner& inner;
            const std::shared_ptr<Wake>& wake;
            ~Unregister() { inner.unregister(wake); }
        } unregister{*inner, wake};

        if (inner->cancelled.load(std::memory_order_acquire)) co_return;
        co_await ble::throw_if_abandoned();
        auto [ec, woken] =
            co_await wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) throw asio::system_error(ec);  // the wait itself was abandoned
        // A wake-up is only a hint: go round and read the flag again.
    }
}

}  // namespace zarvo
