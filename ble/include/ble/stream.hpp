#pragma once
// An asynchronous stream of items fed from any thread (a backend's own threads) and read by
// one task: events of an adapter, notifications of a peripheral. It ends when closed.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ble {

// A race of waits may cancel a wait before it has begun; Asio then has no operation to
// cancel, so a wait first checks whether its coroutine was already told to stop.
inline asio::awaitable<void> throw_if_abandoned() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}

// One suspended waiter, woken from any thread. Each wait uses a fresh one: Asio 1.22 leaves
// a buffered channel unable to take items after a cancelled receive, so long-lived channels
// are never waited on directly.
// (Asio 1.22 also cannot instantiate a channel of void(error_code) alone, hence the flag.)
using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <class T>
class Stream {
public:
    // At most `capacity` items wait for the reader; a writer that finds the stream full drops
    // the item rather than block a backend thread (a reader this far behind has stopped).
    explicit Stream(asio::any_io_executor executor, std::size_t capacity = 4096)
        : executor_(std::move(executor)), capacity_(capacity) {}

    // Adds an item; false when the stream is closed or full. Any thread.
    bool push(T item) {
        std::lock_guard g(lock_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        wake_reader();
        return true;
    }

    // Ends the stream: the reader gets the items already pushed, then the end. Any thread.
    void close() {
        std::lock_guard g(lock_);
        closed_ = true;
        wake_reader();
    }

    bool closed() const {
        std::lock_guard g(lock_);
        return closed_;
    }

    // The next item, or nothing once the stream has ended. Can be abandoned (raced); an
    // abandoned read takes no item.
    asio::awaitable<std::optional<T>> next() {
        for (;;) {
            std::shared_ptr<Wake> wake;
            {
                std::lock_guard g(lock_);
                if (!items_.empty()) {
                    std::optional<T> item(std::move(items_.front()));
                    items_.pop_front();
                    co_return item;
                }
                if (closed_) co_return std::nullopt;
                wake = std::make_shared<Wake>(executor_, 1);
                waiter_ = wake;
            }
            struct Withdraw {
                Stream& s;
                const std::shared_ptr<Wake>& w;
                ~Withdraw() {
                    std::lock_guard g(s.lock_);
                    if (s.waiter_ == w) s.waiter_.reset();
                }
            } withdraw{*this, wake};
            co_await throw_if_abandoned();
            auto [ec, woken] =
                co_await wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) throw asio::system_error(ec);  // abandoned
        }
    }

private:
    void wake_reader() {
        if (waiter_) {
            waiter_->try_send(asio::error_code{}, true);
            waiter_.reset();
        }
    }

    asio::any_io_executor executor_;
    std::size_t capacity_;
    mutable std::mutex lock_;
    std::deque<T> items_;
    bool closed_ = false;
    std::shared_ptr<Wake> waiter_;
};

template <class T>
using StreamPtr = std::shared_ptr<Stream<T>>;

}  // namespace ble
