// vizizaru: drives a three-axis camera gimbal over Bluetooth LE.

#include <pthread.h>
#include <signal.h>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "cli.hpp"
#include "commands/dispatch.hpp"
#include "endings.hpp"
#include "exit_status.hpp"
#include "output.hpp"
#include "platform/console.hpp"
#include "platform/responsible.hpp"

namespace vizizaru {
namespace {

// The signals that end a run in order: Ctrl-C, kill or timeout, and a terminal or SSH session
// that closes.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kEndingSignals) sigaddset(&set, signo);
    return set;
}

asio::awaitable<void> signal_watcher(asio::signal_set& signals, Endings& endings) {
    for (;;) {
        auto [ec, signo] =
            co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        endings.signal_received(signo);
    }
}

asio::awaitable<int> async_main(Cli cli, Runtime& rt) {
    const RunEnd end = co_await commands::run_one_shot(cli, rt.endings->cancel(), rt);
    co_return decide_exit_status(end, *rt.endings, cli.json);
}

int run_main(Cli cli) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    Endings endings;
    platform::console::on_closed_output([&endings](platform::console::Stream stream, int error) {
        endings.output_failed(stream, error);
    });

    // The worker threads start with the ending signals blocked, so the kernel delivers them to
    // the main thread: a wait there that blocks (a program file that is a FIFO) is broken by
    // the signal and learns that the run ends.
    const sigset_t ending = ending_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    asio::io_context main_context;
    asio::thread_pool workers(cores);
    asio::signal_set signals(workers.get_executor());
    for (int signo : kEndingSignals) signals.add(signo);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    Runtime rt{workers.get_executor(), &endings};
    asio::co_spawn(rt.background, signal_watcher(signals, endings), asio::detached);

    int status = kExitFailure;
    std::exception_ptr failure;
    asio::co_spawn(main_context, async_main(std::move(cli), rt), [&](std::exception_ptr e, int s) {
        failure = e;
        status = s;
    });
    main_context.run();

    // The run is over and its status decided (an error may already be reported). A signal
    // from here on must not change that status through the default action, which is back once
    // the signal set is gone: the main thread, the only one left after the join, keeps the
    // ending signals blocked until the process exits.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    boost::system::error_code ignored;
    signals.cancel(ignored);
    workers.stop();
    workers.join();
    platform::console::on_closed_output({});
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            output::err(fmt::format("vizizaru: internal error: {}", e.what()));
        }
        return kExitFailure;
    }
    return status;
}

}  // namespace
}  // namespace vizizaru

int main(int argc, char** argv) {
    // A reader that goes away must never kill the tool mid-motion: a failed write is an
    // ending like the others (see Endings).
    std::signal(SIGPIPE, SIG_IGN);
    platform::own_permission();
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = vizizaru::parse_command_line(args, std::cout, std::cerr);
    if (!parsed.cli) return parsed.exit_status;
    if (auto refused = vizizaru::commands::refusal(*parsed.cli)) return *refused;
    if (auto status = vizizaru::commands::run_at_once(*parsed.cli)) return *status;
    try {
        return vizizaru::run_main(std::move(*parsed.cli));
    } catch (const std::exception& e) {
        // The runtime could not be started (threads, signal handling).
        vizizaru::output::err(fmt::format("vizizaru: {}", e.what()));
        return vizizaru::kExitFailure;
    }
}
