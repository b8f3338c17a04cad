/*
 * Turns each numbered rates message into a verdict and keeps the running rates and their refresh
 * time.
 */
#include "serve/dead_man.hpp"

namespace vizizaru::serve {

DeadMan::Verdict DeadMan::feed(std::uint64_t seq, const zarvo::Axes& rates, Clock::time_point now) {
    // Order is checked before anything else, so even a late zero is ignored, and every accepted
    // number advances last_seq_.
    if (last_seq_ && seq <= *last_seq_) return Verdict::dropped;
    last_seq_ = seq;
    const bool zero =
        rates.pan.value_or(0) == 0 && rates.tilt.value_or(0) == 0 && rates.roll.value_or(0) == 0;
    const bool running = rates_.has_value();
    if (zero) {
        rates_.reset();
        return running ? Verdict::stop : Verdict::idle;
    }
    rates_ = zarvo::Axes{rates.pan.value_or(0), rates.tilt.value_or(0), rates.roll.value_or(0)};
    // Only non-zero rates refresh the deadline.
    refreshed_ = now;
    return running ? Verdict::change : Verdict::start;
}

}  // namespace vizizaru::serve
