#pragma once
// A copyable cancellation token: the user's Ctrl-C, and each connection's "gone" signal.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"

namespace zarvo {

class Cancel {
public:
    struct Inner;

    // A fresh token, not cancelled. Copies share the same state.
    Cancel();

    // Fires the token (once and for all) and wakes every current waiter. Any thread.
    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled, at once if it already is. Abandoning the wait
    // (losing a race of waits) leaves nothing behind.
    asio::awaitable<void> cancelled() const;

    // A callback for the moment the token fires, kept while the Hook lives: for a waiter that
    // waits many times (a timer's ticks) and would otherwise leave a wait behind at each one.
    class Hook {
    public:
        Hook() = default;
        Hook(Hook&& other) noexcept;
        Hook& operator=(Hook&& other) noexcept;
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook();  // once it returns, the callback is not running and never runs

    private:
        friend class Cancel;
        std::weak_ptr<Inner> inner_;
        std::uint64_t id_ = 0;
    };
    // Runs `fire` once when the token fires, on the thread that fires it (under the token's
    // lock: it must be short and must not touch this token), or at once here when it already
    // has. Any thread.
    [[nodiscard]] Hook on_cancel(std::function<void()> fire) const;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zarvo
