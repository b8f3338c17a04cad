// Sorting the frames the gimbal sends: attitude pushes, acknowledgements, everything else.

#include <cstdint>

#include "link_state.hpp"
#include "zarvo/gimbal.hpp"

namespace zarvo {
namespace {

double degrees_at(const std::vector<std::uint8_t>& payload, std::size_t offset) {
    const auto raw = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(payload[offset] | (payload[offset + 1] << 8)));
    return static_cast<double>(raw) / 10.0;
}

}  // namespace

void Shared::handle(Frame frame) {
    if (received_.fetch_add(1, std::memory_order_relaxed) == 0) first_frame_.cancel();
    if (tracing()) trace(duml::rx_line(frame));

    if (frame.cmd_set == gimbal::kGimbalSet && frame.cmd_id == gimbal::kAttitudePush) {
        // The push carries tilt, roll, pan; anything after the sixth byte is not ours to read.
        if (frame.payload.size() < 6) return;
        Attitude attitude{.pan = degrees_at(frame.payload, 4),
                          .tilt = degrees_at(frame.payload, 0),
                          .roll = degrees_at(frame.payload, 2)};
        latest_.set(Reading{attitude, Clock::now()});
        return;
    }

    if ((frame.flags & gimbal::kResponse) && frame.cmd_set == gimbal::kGimbalSet &&
        frame.cmd_id == gimbal::kAbsolute) {
        std::shared_ptr<AckSlot> slot;
        {
            auto pending = acks();
            auto entry = pending->find(frame.seq);
            if (entry == pending->end()) return;  // late, repeated or foreign
            slot = std::move(entry->second);
            pending->erase(entry);
            // The hand-over never waits, so it may happen under the lock.
            if (slot) slot->set(std::move(frame));
        }
    }
}

void Shared::mark_gone() {
    connected_.store(false, std::memory_order_release);
    gone_.cancel();
}

}  // namespace zarvo
