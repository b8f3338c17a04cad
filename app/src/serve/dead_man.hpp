#pragma once
// The pilot's live rates and the dead man behind them: a stream of rates runs only while the
// pilot keeps refreshing it. A rate not refreshed within the dead-man time is stale and the
// axes must stop; an all-zero rate stops them at once. Messages that come out of order (a
// sequence number not above the last one) are dropped, so a late packet never restarts motion.
// No clock or timer here: the server passes the time and asks.

#include <chrono>
#include <cstdint>
#include <optional>

#include "zarvo/gimbal.hpp"

namespace vizizaru::serve {

class DeadMan {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeadMan(Clock::duration timeout) : timeout_(timeout) {}

    enum class Verdict {
        start,    // the first non-zero rates: send a speed frame at once, then stream
        change,   // new rates for the running stream
        stop,     // all zero: end the stream with the stop frames
        idle,     // all zero with no stream running: nothing to do
        dropped,  // out of order: ignored
    };

    // A rates message numbered `seq`, arriving `now`. Absent axes count as zero.
    Verdict feed(std::uint64_t seq, const zarvo::Axes& rates, Clock::time_point now);

    // The running stream's rates, or nothing when none runs.
    const std::optional<zarvo::Axes>& rates() const { return rates_; }

    // When the running stream goes stale unless refreshed (only while one runs).
    Clock::time_point deadline() const { return refreshed_ + timeout_; }
    bool stale(Clock::time_point now) const { return rates_ && now >= deadline(); }

    // The stream ended from outside (it went stale, the pilot changed or went away, a stop):
    // the next non-zero rates start a new one. A new pilot starts its own numbering.
    void end() { rates_.reset(); }
    void new_pilot() {
        rates_.reset();
        last_seq_.reset();
    }

    Clock::duration timeout() const { return timeout_; }

  private:
    Clock::duration timeout_;
    std::optional<zarvo::Axes> rates_;
    std::optional<std::uint64_t> last_seq_;
    Clock::time_point refreshed_{};
};

}  // namespace vizizaru::serve
