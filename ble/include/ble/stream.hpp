#pragma once
// An asynchronous stream of items fed from any thread (a backend's own threads) and read by
// one task: events of an adapter, notifications of a peripheral. It ends when closed.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/one_shot.hpp"

namespace ble {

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
            OneShotPtr<> wake;
            {
                std::lock_guard g(lock_);
                if (!items_.empty()) {
                    std::optional<T> item(std::move(items_.front()));
                    items_.pop_front();
                    co_return item;
                }
                if (closed_) co_return std::nullopt;
                wake = waiter_ = one_shot();
            }
            co_await wake->wait();
        }
    }

private:
    void wake_reader() {
        if (waiter_) {
            waiter_->set(Signal{});
            waiter_.reset();
        }
    }

    asio::any_io_executor executor_;
    std::size_t capacity_;
    mutable std::mutex lock_;
    std::deque<T> items_;
    bool closed_ = false;
    OneShotPtr<> waiter_;  // the reader's slot while it waits
};

template <class T>
using StreamPtr = std::shared_ptr<Stream<T>>;

}  // namespace ble
