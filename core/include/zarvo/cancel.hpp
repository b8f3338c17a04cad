#pragma once
// A copyable cancellation token: the user's Ctrl-C, and each connection's "gone" signal.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"

namespace zarvo {

class Cancel {
public:
    // A fresh token, not cancelled. Copies share the same state.
    Cancel();

    // Fires the token (once and for all) and wakes every current waiter. Any thread.
    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled, at once if it already is. Abandoning the wait
    // (losing a race of waits) leaves nothing behind.
    asio::awaitable<void> cancelled() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zarvo
