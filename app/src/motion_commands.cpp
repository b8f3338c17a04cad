// `vizizaru speed` and `vizizaru move`: their checks, made before any Bluetooth activity,
// then the work on the open connection.

#include "connect.hpp"
#include "reports.hpp"
#include "run.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/seconds.hpp"

namespace vizizaru {
namespace {

template <class C>
zarvo::Result<zarvo::Axes> checked_axes(const C& cmd, std::string_view unit) {
    zarvo::Axes axes{cmd.pan, cmd.tilt, cmd.roll};
    if (!axes.any())
        return zarvo::fail(zarvo::Error::invalid("give at least one of --pan, --tilt and --roll"));
    if (auto ok = axes.check(unit); !ok) return zarvo::fail(zarvo::Error::invalid(ok.error()));
    return axes;
}

// The work runs from its own frame with its own copies: nothing depends on the lambda that
// hands it to the connect step.
asio::awaitable<zarvo::Result<void>> drive_and_report(zarvo::Zarvo& gimbal, zarvo::Axes rates,
                                                      double seconds, zarvo::Cancel cancel,
                                                      bool json, output::ReplySink& replies) {
    auto driven = co_await gimbal.drive(rates, seconds, cancel);
    report_end(replies, gimbal, json, driven ? "done" : "stopped");
    co_return driven;
}

asio::awaitable<zarvo::Result<void>> move_and_report(zarvo::Zarvo& gimbal, zarvo::Axes angles,
                                                     double seconds, zarvo::Cancel cancel,
                                                     bool json, output::ReplySink& replies) {
    auto ack = co_await gimbal.move_to(angles, seconds);
    if (!ack) co_return zarvo::fail(ack.error());
    report_ack(replies, *ack, json);
    // The move runs its time whatever the answer was: a rejected or unconfirmed move may still
    // be under way.
    auto waited = co_await gimbal.sleep(zarvo::from_seconds(seconds), cancel);
    report_end(replies, gimbal, json, waited ? "done" : "interrupted");
    co_return waited;
}

}  // namespace

zarvo::Result<Prepared> prepare_speed(const Cli& cli, const command::Speed& cmd,
                                      const zarvo::Cancel& cancel, output::ReplySink& replies) {
    auto rates = checked_axes(cmd, "degrees per second");
    if (!rates) return zarvo::fail(rates.error());
    if (auto duration = seconds_arg("seconds", cmd.seconds); !duration)
        return zarvo::fail(duration.error());
    return ConnectionWork{[cancel, json = cli.json, &replies, seconds = cmd.seconds,
                           rates = *rates](zarvo::Zarvo& gimbal) {
        return drive_and_report(gimbal, rates, seconds, cancel, json, replies);
    }};
}

zarvo::Result<Prepared> prepare_move(const Cli& cli, const command::Move& cmd,
                                     const zarvo::Cancel& cancel, output::ReplySink& replies) {
    auto angles = checked_axes(cmd, "degrees");
    if (!angles) return zarvo::fail(angles.error());
    if (auto ok = zarvo::check_move_seconds(cmd.seconds); !ok)
        return zarvo::fail(zarvo::Error::invalid(ok.error()));
    return ConnectionWork{[cancel, json = cli.json, &replies, seconds = cmd.seconds,
                           angles = *angles](zarvo::Zarvo& gimbal) {
        return move_and_report(gimbal, angles, seconds, cancel, json, replies);
    }};
}

}  // namespace vizizaru
