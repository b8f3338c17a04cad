// zarvo-peripheral: the simulated gimbal of `vizizaru --simulate`, with the same ZARVO_SIM
// settings, served as a Bluetooth LE peripheral through BlueZ until Ctrl-C.

#include <csignal>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "bus.hpp"
#include "devices.hpp"
#include "platform/console.hpp"
#include "report.hpp"
#include "server.hpp"
#include "zarvo_sim/settings.hpp"

namespace {

using namespace zarvo;

// Every message goes to `console::err` with the program's name in front.
void error(const std::string& text) {
    platform::console::err("zarvo-peripheral: " + text);
}

// Settings of the simulated world that a real radio decides for itself.
std::vector<std::string> without_effect(const sim::Settings& s) {
    // Listed in a fixed order, each becoming one warning in `main`; serving goes on regardless.
    std::vector<std::string> names;
    if (s.adapter != ble::sim::AdapterMode::On) names.push_back("adapter");
    if (s.power_off_after) names.push_back("power-off-after");
    if (s.devices > 0) names.push_back("devices");
    if (s.rssi) names.push_back("rssi");
    if (s.late_name) names.push_back("late-name");
    return names;
}

// Ctrl-C is how this program is meant to end (status 0); SIGTERM and SIGHUP (a service
// manager, a closed terminal) wind down the same way and say which signal it was.
int status_after(int signo) {
    // For example, SIGTERM (15) gives 143 and SIGHUP (1) gives 129.
    return signo == SIGINT ? 0 : 128 + signo;
}

asio::awaitable<int> serve(peripheral::Bus& bus, std::shared_ptr<ble::sim::Device> gimbal,
                           std::string adapter) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // The signal set exists before the server starts, so a signal during start is queued for the
    // first wait.
    asio::signal_set signals(executor, SIGINT, SIGTERM, SIGHUP);
    peripheral::Server server(executor, bus, std::move(gimbal));

    // Captures by reference, which holds because the lambda's coroutine is awaited before `serve`
    // returns.
    auto work = [&]() -> asio::awaitable<int> {
        auto started = co_await server.start(adapter);
        if (!started) {
            error(started.error());
            co_return 1;
        }
        // Index 0 holds the signal number; index 1 holds the server's failure message.
        auto ended = co_await (signals.async_wait(asio::use_awaitable) || server.failed());
        int status = 0;
        if (ended.index() == 1) {
            error(std::get<1>(ended));
            status = 1;
        } else {
            status = status_after(std::get<0>(ended));
        }
        // A second signal during the wind-down ends the program at once.
        auto stopped = co_await (server.stop() || signals.async_wait(asio::use_awaitable));
        // A second signal yields 128 plus its number, so even Ctrl-C gives 130 here.
        if (stopped.index() == 1) co_return 128 + std::get<1>(stopped);
        co_return status;
    };
    // Whichever side ends first cancels the other: if `work` finishes, the bus loop stops at its
    // next cancellation check; if the bus ends first, its text is reported as the failure.
    auto outcome = co_await (bus.run() || work());
    if (outcome.index() == 0) {
        error(std::get<0>(outcome));
        co_return 1;
    }
    co_return std::get<1>(outcome);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (standard output piped to a closed pipe) never ends the serving.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{
        "Serves the simulated gimbal of vizizaru --simulate (with the same ZARVO_SIM settings) "
        "as a Bluetooth LE peripheral through BlueZ, until Ctrl-C: it advertises the gimbal's "
        "name and service FFF0, takes DUML frames on FFF5 and notifies on FFF4.",
        "zarvo-peripheral"};
    std::string adapter;
    app.add_option("--adapter", adapter,
                   "The adapter to serve on, such as hci1 (default: BlueZ's first adapter)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // `app.exit` prints help or the error; help and similar exits give 0, usage errors give 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    const char* text = std::getenv("ZARVO_SIM");
    // An unset ZARVO_SIM is read as empty text.
    auto settings = sim::parse_settings(text ? text : "");
    if (!settings) {
        error(settings.error());
        return 1;
    }
    if (!settings->present) {
        error("ZARVO_SIM: absent leaves no gimbal to serve");
        return 1;
    }
    for (const auto& name : without_effect(*settings))
        error(fmt::format("ZARVO_SIM: {} has no effect here: the real radio decides it", name));

    std::shared_ptr<sim::Report> report;
    if (settings->report) {
        report = std::make_shared<sim::Report>(*settings->report);
        // Writing once up front catches a bad report path before serving; `write_at_exit` then
        // writes it again when the program ends.
        if (auto w = report->write(); !w) {
            error(fmt::format("ZARVO_SIM: bad setting \"report={}\": {}", *settings->report,
                              w.error()));
            return 1;
        }
        report->write_at_exit();
    }
    std::uint64_t seed = 0;
    if (settings->seed) {
        seed = *settings->seed;
    } else {
        std::random_device entropy;
        // Two 32-bit draws fill the 64-bit seed: the first shifted to the high half, the second
        // XORed into the low half.
        seed = (std::uint64_t{entropy()} << 32) ^ entropy();
    }
    auto gimbal = std::make_shared<sim::GimbalDevice>(*settings, report, seed);

    asio::io_context io;
    auto bus = peripheral::Bus::open(io.get_executor());
    if (!bus) {
        error(bus.error() + "; BlueZ serves Bluetooth over the D-Bus system bus");
        return 1;
    }
    // Stays 1 unless the spawned coroutine completes and sets it.
    int status = 1;
    // An escaped exception also gives status 1; stopping `io` makes `io.run` return, whatever
    // other work is still queued.
    asio::co_spawn(io, serve(**bus, gimbal, adapter), [&](std::exception_ptr failure, int result) {
        status = result;
        if (failure) {
            status = 1;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                error(std::string("unexpected failure: ") + e.what());
            }
        }
        io.stop();
    });
    // The bus, the server and the signals all run on this one thread.
    io.run();
    return status;
}
