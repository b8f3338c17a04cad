// `vizizaru telemetry`: the gimbal's live pan, tilt and roll, one line per attitude push.

#include "telemetry_command.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "connect.hpp"
#include "output.hpp"
#include "run.hpp"

namespace vizizaru {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zarvo::Clock;

constexpr auto kQuietWarning = 3s;

Clock::time_point later(Clock::time_point from, std::chrono::nanoseconds by) {
    if (by > Clock::time_point::max() - from) return Clock::time_point::max();
    return from + by;
}

// The passes of the stream. Each pass races a change of the attitude channel, the one-time
// quiet warning, the deadline, Ctrl-C and the loss of the link; the last three end the stream,
// so they are raced once around the whole of it (`stream_attitude`) rather than set up again
// for every push, and the warning is a watchdog beside the lines. At 20 pushes a second this
// keeps a pass down to one wait on the channel. Pushes that come faster than lines are written
// are coalesced: a pass only ever writes the newest reading.

// `last_pass` is when the last pass ended: the start, the last line written or the last empty
// value. The two coroutines below share it; they run on the same single-threaded executor.

// Writes a line for every change of the channel; ends only when its writer is gone.
asio::awaitable<zarvo::Result<void>> write_lines(zarvo::Latest<zarvo::Reading>::Receiver& watch,
                                                 Clock::time_point start, bool json,
                                                 output::ReplySink& replies,
                                                 Clock::time_point& last_pass) {
    for (;;) {
        if (!co_await watch.changed()) co_return zarvo::fail(zarvo::Error::disconnected());
        const auto reading = watch.borrow_and_update();
        if (reading) {
            const double t = seconds_since(start, *reading);
            if (json)
                replies.json_line(telemetry_json(t, reading->attitude));
            else
                replies.out(telemetry_line(t, reading->attitude));
        }
        last_pass = Clock::now();
    }
}

// Warns once when a pass lasts 3 s, then waits for ever (it never ends the stream itself).
asio::awaitable<void> warn_when_quiet(output::ReplySink& replies,
                                      const Clock::time_point& last_pass) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto due = later(last_pass, kQuietWarning);
        if (Clock::now() >= due) break;
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the stream ended
    }
    replies.err("no attitude push (04/05) in 3 s; still listening");
    timer.expires_at(Clock::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<zarvo::Result<void>> stream_attitude(
    zarvo::Zarvo& gimbal, std::optional<std::chrono::nanoseconds> duration, bool json,
    output::ReplySink& replies, zarvo::Cancel cancel) {
    const auto start = Clock::now();
    auto watch = gimbal.watch_attitude();
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_at(duration ? later(start, *duration) : Clock::time_point::max());
    Clock::time_point last_pass = start;

    auto first = co_await (write_lines(watch, start, json, replies, last_pass) ||
                           warn_when_quiet(replies, last_pass) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           cancel.cancelled() || gimbal.closed());
    switch (first.index()) {
        case 0:  // the channel's writer is gone
            co_return std::get<0>(std::move(first));
        case 2:  // the deadline
        case 3:  // Ctrl-C
            co_return zarvo::Result<void>{};
        default:  // the connection is gone (the watchdog never ends the race)
            co_return zarvo::fail(zarvo::Error::disconnected());
    }
}

}  // namespace

double seconds_since(Clock::time_point start, const zarvo::Reading& reading) {
    if (reading.at <= start) return 0.0;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(reading.at - start);
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(nanos);
    return static_cast<double>(whole.count()) + static_cast<double>((nanos - whole).count()) / 1e9;
}

std::string telemetry_line(double t, const zarvo::Attitude& a) {
    return fmt::format("{:>8.2f} s  pan {:>7.1f}  tilt {:>7.1f}  roll {:>7.1f}", t, a.pan, a.tilt,
                       a.roll);
}

nlohmann::json telemetry_json(double t, const zarvo::Attitude& a) {
    return nlohmann::json{{"pan", output::json_number(a.pan)},
                          {"roll", output::json_number(a.roll)},
                          {"t", output::json_number(std::round(t * 1000.0) / 1000.0)},
                          {"tilt", output::json_number(a.tilt)}};
}

zarvo::Result<Prepared> prepare_telemetry(const Cli& cli, const command::Telemetry& cmd,
                                          const zarvo::Cancel& cancel, output::ReplySink& replies) {
    std::optional<std::chrono::nanoseconds> duration;
    if (cmd.seconds) {
        auto checked = seconds_arg("seconds", *cmd.seconds);
        if (!checked) return zarvo::fail(checked.error());
        duration = *checked;
    }
    return ConnectionWork{[duration, json = cli.json, &replies, cancel](zarvo::Zarvo& gimbal) {
        return stream_attitude(gimbal, duration, json, replies, cancel);
    }};
}

}  // namespace vizizaru
