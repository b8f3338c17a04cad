#pragma once
// The player: runs a keyframe program on a connected gimbal, keyframe after keyframe (move,
// wait out the move, hold), reporting its progress, and stops in order on the user's Cancel.

#include <cstdint>
#include <functional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"
#include "zarvo/program.hpp"

namespace zarvo::player {

// The move of keyframe `index` has been sent and answered (or given up on).
struct Moving {
    std::uint64_t index = 0;  // from 0
    std::uint64_t total = 0;
    double duration = 0;
    MoveAck ack;
    bool operator==(const Moving&) const = default;
};

// The hold of keyframe `index` begins.
struct Holding {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    double hold = 0;
    bool operator==(const Holding&) const = default;
};

using Progress = std::variant<Moving, Holding>;

// How a run that did not fail ended.
struct Outcome {
    enum class Kind { Finished, Stopped };
    Kind kind = Kind::Finished;
    bool held = false;  // Stopped: whether the gimbal was told to hold where it was

    static Outcome finished() { return {Kind::Finished, false}; }
    static Outcome stopped(bool held) { return {Kind::Stopped, held}; }
    bool operator==(const Outcome&) const = default;
};

// Called on the playing task between steps; must return without waiting.
using OnProgress = std::function<void(const Progress&)>;

// Keyframe `index` has had its move time.
struct Arrival {
    std::uint64_t index = 0;  // from 0
    std::uint64_t total = 0;
};

// Run on the playing task at each arrival; the keyframe's hold lasts at least until it
// completes. It must complete soon after the user's Cancel fires; if the link is lost first it
// is abandoned (its coroutine is cancelled).
using OnArrival = std::function<asio::awaitable<void>(Arrival)>;

// Validates `program` (nothing is sent when it fails), then runs it. Ctrl-C (`cancel`) gives
// Stopped: before a keyframe or during a move wait it holds the gimbal where it is (when a
// recent attitude is known), during a hold it sends nothing. A failed move request or a lost
// link ends the run with that error at once. With `on_arrival`, a hold lasts its `hold` seconds
// from the arrival and at least until `on_arrival` completes; Ctrl-C meanwhile stops as during
// a hold.
asio::awaitable<Result<Outcome>> play(Zarvo& connection, const Program& program,
                                      const Cancel& cancel, const OnProgress& on_progress,
                                      const OnArrival& on_arrival = {});

}  // namespace zarvo::player
