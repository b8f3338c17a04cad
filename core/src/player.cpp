/*
 * Plays a program's keyframes in order on a connection after validating the whole program first.
 * For each keyframe, a move is sent, the move's duration is slept, an optional arrival callback is
 * awaited against the connection closing, and whatever remains of the hold is slept. Cancellation
 * before or during a move asks the gimbal to hold where it is. Cancellation after arrival returns
 * stopped(false), because the gimbal already rests at the keyframe. Any other failure ends
 * playback with that error.
 */
#include "zarvo/player.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ble/asio.hpp"
#include "zarvo/seconds.hpp"

namespace zarvo::player {

asio::awaitable<Result<Outcome>> play(Zarvo& connection, const Program& program,
                                      const Cancel& cancel, const OnProgress& on_progress,
                                      const OnArrival& on_arrival) {
    using namespace asio::experimental::awaitable_operators;
    if (auto ok = program.validate(); !ok) co_return fail(Error::program({std::move(ok.error())}));

    const std::uint64_t total = program.keyframes.size();
    for (std::uint64_t index = 0; index < total; ++index) {
        const Keyframe& k = program.keyframes[index];
        if (cancel.is_cancelled()) co_return Outcome::stopped(co_await connection.hold_here());

        auto ack = co_await connection.move_to(Axes{k.pan, k.tilt, k.roll}, k.duration);
        if (!ack) co_return fail(std::move(ack).error());
        on_progress(Moving{index, total, k.duration, *ack});

        if (auto waited = co_await connection.sleep(from_seconds(k.duration), cancel); !waited) {
            if (!waited.error().is(Error::Kind::Cancelled)) co_return fail(waited.error());
            co_return Outcome::stopped(co_await connection.hold_here());
        }

        const auto arrived = Clock::now();
        if (k.hold > 0) on_progress(Holding{index, total, k.hold});
        if (on_arrival) {
            // Index 1 means the connection closed before the callback finished.
            auto first = co_await (on_arrival(Arrival{index, total}) || connection.closed());
            if (first.index() == 1) co_return fail(Error::disconnected());
            // As during a hold: the gimbal holds the keyframe's position already.
            if (cancel.is_cancelled()) co_return Outcome::stopped(false);
        }
        // Time spent in the arrival callback counts against the hold: a 2 s hold after a 0.5 s
        // callback sleeps 1.5 s, and a callback longer than the hold skips the sleep.
        const auto hold_left = from_seconds(k.hold) - (Clock::now() - arrived);
        if (hold_left > Duration::zero()) {
            if (auto held = co_await connection.sleep(hold_left, cancel); !held) {
                // The gimbal already holds the keyframe's position: nothing more to send.
                if (held.error().is(Error::Kind::Cancelled)) co_return Outcome::stopped(false);
                co_return fail(held.error());
            }
        }
    }
    co_return Outcome::finished();
}

}  // namespace zarvo::player
