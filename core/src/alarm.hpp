#pragma once
// A timer for a task that waits many times against the same tokens (a 20 ms stream's ticks, a
// heartbeat's seconds, the first frame's wait): it hooks onto the tokens once, so that a wait
// is one timer operation. Racing the timer against each token's `cancelled()` instead costs a
// channel per token per wait and an exception for every wait the timer wins.

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/link.hpp"

namespace zarvo::detail {

class Alarm {
  public:
    // `executor` runs the waits and must run one handler at a time (an io_context run by one
    // thread, or a strand): a token fired from another thread cancels the wait there, never
    // from the firing thread (the timer is this task's Asio state).
    Alarm(asio::any_io_executor executor, std::vector<Cancel> tokens)
        : state_(std::make_shared<State>(executor)) {
        hooks_.reserve(tokens.size());
        for (const Cancel& token : tokens) {
            std::weak_ptr<State> weak = state_;
            hooks_.push_back(token.on_cancel([weak, executor] {
                auto state = weak.lock();
                if (!state) return;
                state->rung.store(true, std::memory_order_release);
                asio::post(executor, [weak] {
                    if (auto s = weak.lock()) s->timer.cancel();
                });
            }));
        }
    }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // Waits until `at`, or less when a token fires. True when the time came and no token has
    // fired. Costs nothing once a token has fired.
    asio::awaitable<bool> wait_until(Clock::time_point at) {
        if (rung()) co_return false;
        state_->timer.expires_at(at);
        // A token that fires from here on posts its cancel behind this wait.
        (void)co_await state_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !rung();
    }

    // Whether a token has fired.
    bool rung() const { return state_->rung.load(std::memory_order_acquire); }

  private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        std::atomic<bool> rung{false};
    };
    std::shared_ptr<State> state_;
    std::vector<Cancel::Hook> hooks_;  // after the state: dropped first
};

}  // namespace zarvo::detail
