// `vizizaru telemetry`: the gimbal's live pan, tilt and roll, one line per attitude push.

#include "telemetry_command.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

// Races, in every pass: a new reading, the one-time quiet warning, the deadline, Ctrl-C and the
// loss of the link. Pushes that come faster than lines are written are coalesced: a pass only
// ever writes the newest reading.
asio::awaitable<zarvo::Result<void>> stream_attitude(
    zarvo::Zarvo& gimbal, std::optional<std::chrono::nanoseconds> duration, bool json,
    zarvo::Cancel cancel) {
    const auto start = Clock::now();
    auto watch = gimbal.watch_attitude();
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor), quiet(executor);
    deadline.expires_at(duration ? later(start, *duration) : Clock::time_point::max());
    bool warned = false;

    for (;;) {
        quiet.expires_at(warned ? Clock::time_point::max() : later(Clock::now(), kQuietWarning));
        auto first = co_await (watch.changed() || quiet.async_wait(asio::use_awaitable) ||
                               deadline.async_wait(asio::use_awaitable) || cancel.cancelled() ||
                               gimbal.closed());
        switch (first.index()) {
            case 0: {
                if (!std::get<0>(first)) co_return zarvo::fail(zarvo::Error::disconnected());
                const auto reading = watch.borrow_and_update();
                if (!reading) break;
                const double t = seconds_since(start, *reading);
                if (json)
                    output::json_line(telemetry_json(t, reading->attitude));
                else
                    output::out(telemetry_line(t, reading->attitude));
                break;
            }
            case 1:
                warned = true;
                output::err("no attitude push (04/05) in 3 s; still listening");
                break;
            case 2:  // the deadline
            case 3:  // Ctrl-C
                co_return zarvo::Result<void>{};
            default:
                co_return zarvo::fail(zarvo::Error::disconnected());
        }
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

asio::awaitable<zarvo::Result<void>> telemetry_command(const Cli& cli,
                                                       const command::Telemetry& cmd,
                                                       const zarvo::Cancel& cancel, Runtime& rt) {
    std::optional<std::chrono::nanoseconds> duration;
    if (cmd.seconds) {
        auto checked = seconds_arg("seconds", *cmd.seconds);
        if (!checked) co_return zarvo::fail(checked.error());
        duration = *checked;
    }
    ConnectionWork work = [duration, json = cli.json, cancel](zarvo::Zarvo& gimbal) {
        return stream_attitude(gimbal, duration, json, cancel);
    };
    co_return co_await connect_and_run(cli, cancel, rt, std::move(work));
}

}  // namespace vizizaru
