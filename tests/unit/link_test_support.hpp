#pragma once
// Running the link's coroutines in unit tests: the command's task on an io_context of the
// test's thread (where a connection's own tasks run too, between and during the test's
// steps), background work on a small pool, as in the program.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "fake_ble.hpp"
#include "zarvo/link.hpp"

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
            ctx.stop();  // a connection's tasks keep the context busy: the step ends here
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

// The lines of a link's trace, one per line as they arrived from whichever thread. Its sink
// stays valid after the collector is gone: a dropped connection's task may still trace.
class TraceLines {
  public:
    zarvo::FrameTrace sink() const {
        return [heard = heard_](std::string_view line) {
            std::lock_guard g(heard->lock);
            heard->text.append(line).push_back('\n');
        };
    }
    std::string text() const {
        std::lock_guard g(heard_->lock);
        return heard_->text;
    }

  private:
    struct Heard {
        std::mutex lock;
        std::string text;
    };
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace link_test
