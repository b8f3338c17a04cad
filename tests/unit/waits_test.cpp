/*
 * Tests waiting primitives: zarvo::Cancel, whose copies share one state and whose cancelled() wait
 * completes once cancel() is called; ble::one_shot slots that hand one value or a close to a
 * waiter; and ble::Stream, read in order with next(). Each wait runs as an asio coroutine, often
 * raced against a timer or a cancel with the || operator. The tests check that losing a race
 * leaves no harm: a later cancel, value or item still arrives. Values and cancels come from other
 * threads, to show they wake coroutines running on a different context.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/one_shot.hpp"
#include "ble/stream.hpp"
#include "zarvo/cancel.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs one coroutine to completion on a fresh io_context and returns its value.
template <class T>
T run_on_context(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> result;
    // The completion handler rethrows, so an exception from the coroutine propagates out of
    // ctx.run() and fails the test.
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    // run() returns once no work is left; a context that is used again must be restart()ed first,
    // as the tests below do.
    ctx.run();
    return *result;
}

asio::awaitable<bool> timer_or_cancel(zarvo::Cancel cancel, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The || operator takes whichever finishes first and cancels the other; variant index 0 means
    // the cancel won.
    auto which = co_await (cancel.cancelled() || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 0;
}

TEST(Cancel, WaitAfterCancelCompletesAtOnce) {
    zarvo::Cancel cancel;
    cancel.cancel();
    cancel.cancel();  // harmless
    EXPECT_TRUE(cancel.is_cancelled());
    asio::io_context ctx;
    auto start = std::chrono::steady_clock::now();
    // Waiting after cancel must not wait out the 10 s timer; the 5 s bound leaves room for a slow
    // machine.
    EXPECT_TRUE(run_on_context(ctx, timer_or_cancel(cancel, 10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Cancel, LosingTheRaceLeavesNoWaiterBehindAndLaterCancelStillWorks) {
    zarvo::Cancel cancel;
    asio::io_context ctx;
    // The 1 ms timer wins, abandoning a wait on the cancel.
    EXPECT_FALSE(run_on_context(ctx, timer_or_cancel(cancel, 1ms)));
    ctx.restart();
    zarvo::Cancel copy = cancel;  // copies share one state
    std::thread other([copy] {
        std::this_thread::sleep_for(20ms);
        copy.cancel();
    });
    // A cancel made on another thread must still wake this wait, through the state the copy
    // shares.
    EXPECT_TRUE(run_on_context(ctx, timer_or_cancel(cancel, 30s)));
    other.join();
}

TEST(Cancel, OneCancelWakesManyWaitersOnManyThreads) {
    zarvo::Cancel cancel;
    asio::thread_pool pool(4);
    std::atomic<int> woken{0};
    constexpr int kWaiters = 32;
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(
            pool,
            [cancel, &woken]() -> asio::awaitable<void> {
                co_await cancel.cancelled();
                woken.fetch_add(1);
            },
            asio::detached);
    }
    // Gives the 32 coroutines time to start waiting; none may wake before cancel.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken.load(), 0);
    std::thread firer([cancel] { cancel.cancel(); });
    firer.join();
    // join returns once the pool's work is done, so the count shows each waiter ran to its end.
    pool.join();
    EXPECT_EQ(woken.load(), kWaiters);
}

TEST(OneShot, CarriesTheFirstValueFromAnotherThreadOrNothingWhenClosed) {
    struct Case {
        const char* name;
        std::vector<std::optional<int>> sends;  // a value, or nothing for close()
        std::optional<int> waited;
    };
    // Sends come in order from one thread. The wait sees the first of them: a value, or nothing
    // when close came first; any later send changes nothing.
    const Case cases[] = {
        {"one value", {5}, 5},
        {"the first of two values", {5, 6}, 5},
        {"closed without a value", {std::nullopt}, std::nullopt},
        {"a value, then closed", {5, std::nullopt}, 5},
        {"closed, then a value", {std::nullopt, 5}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto slot = ble::one_shot<int>();
        std::thread sender([&c, slot] {
            std::this_thread::sleep_for(10ms);  // usually after the wait has begun
            for (const auto& send : c.sends) {
                if (send)
                    slot->set(*send);
                else
                    slot->close();
            }
        });
        EXPECT_EQ(run_on_context(ctx, slot->wait()), c.waited);
        sender.join();
    }
}

TEST(OneShot, AnAbandonedWaitLeavesTheValueForTheNextAndALateSetIsHarmless) {
    auto slot = ble::one_shot<int>();
    {
        asio::io_context ctx;
        auto which = run_on_context(ctx, [slot]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            // The 1 ms timer wins, so this wait is abandoned before any value arrives.
            auto r = co_await (slot->wait() || timer.async_wait(asio::use_awaitable));
            co_return r.index();
        }());
        EXPECT_EQ(which, 1u);
    }
    // The waiter's context is gone; a thread still answers.
    std::thread late([slot] { EXPECT_TRUE(slot->set(3)); });
    late.join();
    asio::io_context ctx;
    // The value set after the abandoned wait stays in the slot for a new wait on a new context.
    EXPECT_EQ(run_on_context(ctx, slot->wait()), std::optional<int>(3));
}

TEST(OneShot, AListOfWaitersDropsTheAbandonedOnesWhenAnotherIsAdded) {
    std::vector<ble::OneShotPtr<>> waiters;
    auto kept = ble::one_shot();
    ble::add_waiter(waiters, kept);
    // Each temporary slot loses its last owner after the call, so the next add_waiter drops it;
    // only kept and the newest remain.
    for (int i = 0; i < 100; ++i) ble::add_waiter(waiters, ble::one_shot());  // waiters gone
    EXPECT_EQ(waiters.size(), 2u);  // the kept one and the last
    // signal_all wakes every listed slot and empties the list.
    ble::signal_all(waiters);
    EXPECT_TRUE(waiters.empty());
    asio::io_context ctx;
    EXPECT_TRUE(run_on_context(ctx, kept->wait()).has_value());
}

TEST(Cancel, ManyWaitsLostToTimersThenOneCancelStillWakes) {
    zarvo::Cancel cancel;
    asio::io_context ctx;
    for (int i = 0; i < 200; ++i) {
        ctx.restart();
        // A 0 ms timer wins each time; 200 abandoned waits must not stop the cancel below from
        // waking the next wait.
        EXPECT_FALSE(run_on_context(ctx, timer_or_cancel(cancel, 0ms)));
    }
    std::thread firer([cancel] {
        std::this_thread::sleep_for(10ms);
        cancel.cancel();
    });
    ctx.restart();
    EXPECT_TRUE(run_on_context(ctx, timer_or_cancel(cancel, 30s)));
    firer.join();
}

TEST(Stream, DeliversInOrderThenEndsAfterClose) {
    asio::io_context ctx;
    auto stream = std::make_shared<ble::Stream<int>>(ctx.get_executor());
    std::thread feeder([stream] {
        // Pushes may come before the reader waits; all 100 must come out in order, then next()
        // yields nothing after close.
        for (int i = 0; i < 100; ++i) stream->push(i);
        stream->close();
    });
    auto got = run_on_context(ctx, [stream]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> items;
        while (auto item = co_await stream->next()) items.push_back(*item);
        co_return items;
    }());
    feeder.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
    // A push after close is refused.
    EXPECT_FALSE(stream->push(1));
}

TEST(Stream, ReadRacedAgainstCancelCanBeAbandoned) {
    asio::io_context ctx;
    auto stream = std::make_shared<ble::Stream<int>>(ctx.get_executor());
    zarvo::Cancel cancel;
    cancel.cancel();
    auto which = run_on_context(ctx, [&]() -> asio::awaitable<size_t> {
        // The cancel was already made, so index 1 wins and the next() is abandoned.
        auto r = co_await (stream->next() || cancel.cancelled());
        co_return r.index();
    }());
    EXPECT_EQ(which, 1u);
    // The abandoned read took nothing: the next item still arrives.
    stream->push(7);
    // run() stopped when the first coroutine ended, so the context needs a restart before it can
    // run again.
    ctx.restart();
    auto item = run_on_context(ctx, stream->next());
    EXPECT_EQ(item, std::optional<int>(7));
}

}  // namespace
