#pragma once
// The nudges on their way to the gimbal: held keys repeat faster than moves should go out, so
// targets are coalesced into one move to the latest target per period, and each move lasts as
// long as the turn takes at the nudge speed. Times come from the caller.

#include <chrono>
#include <optional>

#include "zarvo/gimbal.hpp"
#include "zarvo/link.hpp"

namespace vizizaru::record {

using namespace std::chrono_literals;

// The shortest time between two move frames.
inline constexpr auto kMovePeriod = 50ms;
// How fast a nudge turns the gimbal; a small step still takes the shortest move time.
inline constexpr double kNudgeDegreesPerSecond = 60;

// The move time of a nudge from `from` to `to`: the largest turn at the nudge speed, within
// the move times the gimbal takes. Pan turns all the way round, so its turn is the shorter way.
double nudge_seconds(const zarvo::Attitude& from, const zarvo::Attitude& to);

class Nudges {
  public:
    using Clock = zarvo::Clock;

    // One move frame to send.
    struct Move {
        zarvo::Attitude aim;
        double seconds = 0;
    };

    // A new target; replaces one not sent yet.
    void aim(const zarvo::Attitude& target) { pending_ = target; }

    // A target waits to be sent.
    bool pending() const { return pending_.has_value(); }
    // When the pending target may go out: one period after the last frame.
    Clock::time_point due() const { return last_frame_ + kMovePeriod; }

    // Takes the pending target as the frame sent at `now`. The turn is counted from the last
    // target sent, or from `reported` before the first.
    Move take(Clock::time_point now, const std::optional<zarvo::Attitude>& reported);
    // The frame taken last is done with: `delivered` when the gimbal had it (answered or
    // not), not when the request failed.
    void answered(const Move& move, bool delivered);

    // Nothing to send, nothing unanswered, and the last move's time is over.
    bool settled(Clock::time_point now) const {
        return !pending_ && !in_flight_ && now >= motion_until_;
    }
    // A target waits or a frame waits for its answer.
    bool busy() const { return pending_ || in_flight_; }
    // When the last move sent is over.
    Clock::time_point motion_until() const { return motion_until_; }

    // The gimbal moved otherwise (a playback): the next turn counts from where it reports.
    void forget() {
        pending_.reset();
        last_sent_.reset();
    }

  private:
    std::optional<zarvo::Attitude> pending_;
    std::optional<zarvo::Attitude> last_sent_;
    bool in_flight_ = false;
    Clock::time_point last_frame_{};
    Clock::time_point motion_until_{};
};

}  // namespace vizizaru::record
