// vizizaru: drives a three-axis camera gimbal over Bluetooth LE.

#include <pthread.h>
#include <signal.h>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "cli.hpp"
#include "output.hpp"
#include "run.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/responsible.hpp"

namespace vizizaru {
namespace {

// The first Ctrl-C fires the user's token and the run winds down in order; the second ends
// the process at once.
asio::awaitable<void> ctrl_c_watcher(asio::signal_set& signals, zarvo::Cancel cancel) {
    auto [ec, signo] =
        co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    cancel.cancel();
    auto [ec2, signo2] =
        co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    std::_Exit(130);
}

asio::awaitable<int> async_main(Cli cli, asio::signal_set& signals, Runtime& rt) {
    zarvo::Cancel cancel;
    asio::co_spawn(rt.background, ctrl_c_watcher(signals, cancel), asio::detached);
    auto outcome = co_await run(cli, cancel, rt);
    if (outcome) co_return 0;
    if (outcome.error().is(zarvo::Error::Kind::Cancelled)) co_return 130;
    output::report_error(outcome.error(), cli.json);
    co_return 1;
}

int run_main(Cli cli) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context main_context;
    asio::thread_pool workers(cores);
    asio::signal_set signals(workers.get_executor(), SIGINT);
    Runtime rt{workers.get_executor()};

    int status = 1;
    std::exception_ptr failure;
    asio::co_spawn(main_context, async_main(std::move(cli), signals, rt),
                   [&](std::exception_ptr e, int s) {
                       failure = e;
                       status = s;
                   });
    main_context.run();

    // The run is over and its status decided (an error may already be reported). A Ctrl-C
    // from here on must not turn that status into 130 through the default action, which is
    // back once the signal set is gone: the main thread, the only one left after the join,
    // keeps SIGINT blocked until the process exits.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

    asio::error_code ignored;
    signals.cancel(ignored);
    workers.stop();
    workers.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            output::err(fmt::format("vizizaru: internal error: {}", e.what()));
        }
        return 1;
    }
    return status;
}

}  // namespace
}  // namespace vizizaru

int main(int argc, char** argv) {
    zarvo::own_permission();
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = vizizaru::parse_command_line(args, std::cout, std::cerr);
    if (!parsed.cli) return parsed.exit_status;
    try {
        return vizizaru::run_main(std::move(*parsed.cli));
    } catch (const std::exception& e) {
        // The runtime could not be started (threads, signal handling).
        vizizaru::output::err(fmt::format("vizizaru: {}", e.what()));
        return 1;
    }
}
