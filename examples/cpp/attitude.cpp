// A program of its own that uses the zarvo library: it opens the simulated gimbal, moves it to
// pan 30 and tilt -10 in one second, and prints the attitude the gimbal then reports. With a
// real gimbal, the manager comes from ble::bluez::open() (ble/bluez.hpp) instead.

#include <chrono>
#include <cstdio>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ble/asio.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/link.hpp"
#include "zarvo_sim/simulator.hpp"

namespace {

asio::awaitable<int> move_and_report(asio::any_io_executor background) {
    auto manager = zarvo::sim::make_manager(zarvo::sim::Settings{});
    if (!manager) {
        std::fprintf(stderr, "attitude: %s\n", manager.error().c_str());
        co_return 1;
    }
    zarvo::Cancel cancel;  // never fired here; a program would fire it on Ctrl-C
    // The first device that looks like a gimbal, scanned for 10 s, without a trace. Named before
    // the co_await (the g++ 12 caveat explained in ble/one_shot.hpp).
    zarvo::ConnectOptions options{.scan_timeout = std::chrono::seconds(10), .cancel = cancel};
    auto gimbal = co_await zarvo::Zarvo::connect(*manager, background, std::move(options));
    if (!gimbal) {
        std::fprintf(stderr, "attitude: %s\n", gimbal.error().display().c_str());
        co_return 1;
    }
    int status = 0;
    auto ack = co_await gimbal->move_to(zarvo::Axes{.pan = 30, .tilt = -10}, 1.0);
    if (!ack || ack->kind != zarvo::MoveAck::Kind::Accepted) {
        std::fprintf(stderr, "attitude: the move was not accepted\n");
        status = 1;
    } else if (auto waited = co_await gimbal->sleep(std::chrono::milliseconds(1300), cancel);
               !waited) {
        status = 1;
    } else if (auto reading = gimbal->attitude()) {
        std::printf("pan %.1f tilt %.1f roll %.1f\n", reading->attitude.pan, reading->attitude.tilt,
                    reading->attitude.roll);
    } else {
        std::fprintf(stderr, "attitude: the gimbal reported no attitude\n");
        status = 1;
    }
    co_await gimbal->disconnect();
    co_return status;
}

}  // namespace

int main() {
    asio::thread_pool background(2);  // the connection's own tasks
    asio::io_context io;
    int status = 1;
    asio::co_spawn(io, move_and_report(background.get_executor()),
                   [&](std::exception_ptr, int result) { status = result; });
    io.run();
    background.join();
    return status;
}
