#pragma once
// The simulated gimbal's mechanics and protocol, without any radio: the frames it receives,
// the frames it answers with, and where its axes are at any moment. Time is passed in, so the
// model behaves the same however slowly it is driven.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "zarvo/duml.hpp"
#include "zarvo/gimbal.hpp"

namespace zarvo::sim {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The mechanical range of the axes: pan turns all the way round and reads (-180, 180];
// tilt and roll stop at their limits.
inline constexpr double kTiltLimit = 120;
inline constexpr double kRollLimit = 45;
// A drive stops on its own when no speed frame has come for this long.
inline constexpr std::chrono::milliseconds kSpeedWatchdog{500};
// Two tries of a move with the same payload this close together are one move tried again.
inline constexpr std::chrono::milliseconds kRetryWindow{1500};

// How the gimbal acknowledges absolute moves.
struct AckPolicy {
    std::uint8_t code = 0;  // non-zero: the move is refused and the gimbal stays put
    bool never = false;     // no acknowledgement at all (the move still runs)
    unsigned from = 1;      // the first `from - 1` tries of each move go unanswered
    std::chrono::nanoseconds delay = std::chrono::milliseconds(5);
};

// A frame the gimbal sends after `delay`.
struct Reply {
    Frame frame;
    std::chrono::nanoseconds delay{};
};

class GimbalModel {
  public:
    // The gimbal at rest at 0, 0, 0 at time `start`; its attitude pushes count from `first_seq`.
    explicit GimbalModel(AckPolicy policy, Time start, std::uint16_t first_seq = 0);

    // Takes one frame received at `now` and gives the answers to send, if any.
    std::vector<Reply> receive(const Frame& frame, Time now);

    // Where the axes are at `now` (never earlier than the last time given).
    Attitude attitude(Time now);

    // The attitude push (04/05) for `now`, with the next push sequence number.
    Frame push(Time now);

    std::uint64_t heartbeats() const { return heartbeats_; }

    // Pan into (-180, 180]; tilt and roll to their limits.
    static Attitude limit(Attitude a);

  private:
    struct Move {
        Attitude from, to;
        bool pan = false, tilt = false, roll = false;
        Time start;
        std::chrono::nanoseconds duration{};
        bool operator==(const Move& o) const {
            return to == o.to && pan == o.pan && tilt == o.tilt && roll == o.roll &&
                   duration == o.duration;
        }
    };
    struct Drive {
        double pan = 0, tilt = 0, roll = 0;  // degrees per second
        Time until;
    };
    struct Try {
        std::vector<std::uint8_t> payload;
        Time at;
        unsigned count = 0;
        bool answered = false;
    };

    void advance(Time now);
    std::vector<Reply> absolute(const Frame& frame, Time now);
    void speed(const Frame& frame, Time now);

    AckPolicy policy_;
    Time last_;
    Attitude at_;  // where the axes were at last_, unwrapped pan kept in range
    std::optional<Move> move_;
    std::optional<Drive> drive_;
    std::optional<Try> try_;
    std::uint16_t push_seq_;
    std::uint64_t heartbeats_ = 0;
};

}  // namespace zarvo::sim
