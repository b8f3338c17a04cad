/*
 * Turns coalesced nudge targets into timed move frames. aim keeps the latest target, take sends it
 * and marks a frame in flight, and answered records what the gimbal got, so the next turn and the
 * motion's end count from there.
 */
#include "record/nudges.hpp"

#include <algorithm>
#include <cmath>

#include "zarvo/seconds.hpp"

namespace vizizaru::record {

// Example: pan 350 to 10 differs by 340, and the shorter way is 20 degrees; 20 / 60 rounds up to
// 0.4 s before the clamp.
double nudge_seconds(const zarvo::Attitude& from, const zarvo::Attitude& to) {
    double pan = std::fmod(std::abs(to.pan - from.pan), 360.0);
    pan = std::min(pan, 360.0 - pan);
    const double turn =
        std::max({pan, std::abs(to.tilt - from.tilt), std::abs(to.roll - from.roll)});
    const double seconds = std::ceil(turn / kNudgeDegreesPerSecond * 10.0) / 10.0;
    return std::clamp(seconds, zarvo::kShortestMove, zarvo::kLongestMove);
}

// Needs a pending target. With neither a sent target nor a report, the turn is zero.
Nudges::Move Nudges::take(Clock::time_point now, const std::optional<zarvo::Attitude>& reported) {
    const zarvo::Attitude aim = *pending_;
    const zarvo::Attitude from = last_sent_ ? *last_sent_ : reported.value_or(aim);
    pending_.reset();
    in_flight_ = true;
    last_frame_ = now;
    return {aim, nudge_seconds(from, aim)};
}

// A failed request leaves last_sent_ and motion_until_ unchanged. The move time runs from when the
// frame was taken, not from when it was answered.
void Nudges::answered(const Move& move, bool delivered) {
    in_flight_ = false;
    if (!delivered) return;
    last_sent_ = move.aim;
    motion_until_ = last_frame_ + zarvo::from_seconds(move.seconds);
}

}  // namespace vizizaru::record
