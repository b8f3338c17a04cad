// A token's hooks, and the alarm that a task waiting many times hooks onto its tokens once.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "../../core/src/alarm.hpp"
#include "ble/asio.hpp"
#include "zarvo/cancel.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::Cancel;
using zarvo::Clock;
using zarvo::detail::Alarm;

TEST(CancelHook, RunsOnceWhenFiredAtOnceWhenAlreadyFiredAndNeverOnceDropped) {
    Cancel token;
    int before = 0, dropped = 0;
    auto hook = token.on_cancel([&] { ++before; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    auto moved = token.on_cancel([&] { ++before; });
    Cancel::Hook kept = std::move(moved);  // the move keeps the registration, once
    token.cancel();
    token.cancel();
    EXPECT_EQ(before, 2);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelHook, DroppingAHookWhileItsTokenFiresOnAnotherThreadEitherWaitsForItOrSkipsIt) {
    for (int round = 0; round < 200; ++round) {
        Cancel token;
        auto alive = std::make_shared<std::atomic<int>>(1);
        std::atomic<bool> ran_while_dead{false};
        std::optional<Cancel::Hook> hook;
        hook.emplace(token.on_cancel([alive, &ran_while_dead] {
            if (alive->load() == 0) ran_while_dead = true;
        }));
        std::thread firer([&] { token.cancel(); });
        hook.reset();
        alive->store(0);  // what the callback uses is gone once the hook is dropped
        firer.join();
        ASSERT_FALSE(ran_while_dead) << round;
    }
}

// Runs `body` to completion on a fresh io_context of this thread.
template <class T>
T run(asio::awaitable<T> body) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    ctx.run_for(60s);
    EXPECT_TRUE(out) << "the body did not finish";
    return out.value_or(T{});
}

struct Waits {
    std::vector<bool> came;
    bool rung = false;
};

TEST(Alarm, ComesOnTimeUntilATokenFiresThenEveryWaitEndsAtOnce) {
    Cancel first, second;
    auto got = run([&]() -> asio::awaitable<Waits> {
        // (Values named before their co_await: the g++ 12 caveat, ble/one_shot.hpp.)
        const auto executor = co_await asio::this_coro::executor;
        Alarm alarm(executor, {first, second});
        Waits w;
        for (int i = 0; i < 3; ++i) {
            const bool came = co_await alarm.wait_until(Clock::now() + 1ms);
            w.came.push_back(came);
        }
        second.cancel();
        // Far off: only the token can end these waits.
        for (int i = 0; i < 2; ++i) {
            const bool came = co_await alarm.wait_until(Clock::now() + 1h);
            w.came.push_back(came);
        }
        w.rung = alarm.rung();
        co_return w;
    }());
    EXPECT_EQ(got.came, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_TRUE(got.rung);
}

TEST(Alarm, ATokenFiredOnAnotherThreadEndsTheWaitUnderWay) {
    for (const bool already : {false, true}) {
        Cancel token;
        if (already) token.cancel();
        std::thread firer;
        auto came = run([&]() -> asio::awaitable<bool> {
            const auto executor = co_await asio::this_coro::executor;
            Alarm alarm(executor, {token});
            firer = std::thread([&] {
                std::this_thread::sleep_for(20ms);
                token.cancel();
            });
            co_return co_await alarm.wait_until(Clock::now() + 1h);
        }());
        firer.join();
        EXPECT_FALSE(came) << already;
    }
}

// An alarm dropped before its token fires leaves nothing behind that the firing could reach.
TEST(Alarm, ATokenThatFiresAfterTheAlarmIsGoneFindsNothingToWake) {
    Cancel token;
    auto came = run([&]() -> asio::awaitable<bool> {
        bool result = false;
        {
            const auto executor = co_await asio::this_coro::executor;
            Alarm alarm(executor, {token});
            result = co_await alarm.wait_until(Clock::now() + 1ms);
        }
        token.cancel();
        co_return result;
    }());
    EXPECT_TRUE(came);
}

}  // namespace
