#pragma once
// Running the link's coroutines in unit tests: the command's task on an io_context of the
// test's thread, background work on a small pool, as in the program.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_ble.hpp"

namespace link_test {

class Runner {
  public:
    Runner() = default;
    ~Runner() {
        pool.stop();
        pool.join();
    }

    // Runs `task` to completion on the test's thread (with a generous limit against hangs).
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        run(store(std::move(task), result));
        return std::move(*result);
    }

    void run(asio::awaitable<void> task) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        ctx.restart();
        ctx.run_for(std::chrono::seconds(60));
        if (failure) std::rethrow_exception(failure);
        if (!done) throw std::runtime_error("the task did not finish");
    }

    template <class T>
    static asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& result) {
        result.emplace(co_await std::move(task));
    }

    asio::any_io_executor background() { return pool.get_executor(); }

    asio::io_context ctx;
    asio::thread_pool pool{2};
};

inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace link_test
