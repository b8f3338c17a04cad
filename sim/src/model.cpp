/*
 * Models the gimbal's motion and its answers to commands. receive takes decoded frames: it counts
 * heartbeats, ignores anything that is not a gimbal-set command to the gimbal's own address or
 * that is flagged as a response, and passes absolute and speed commands on. Every public call
 * first runs advance, which carries the attitude from the last time seen to now, either along a
 * timed move towards a target or by integrating a speed drive up to its watchdog deadline.
 * Starting a move clears any drive, and starting a drive clears any move. absolute also counts
 * repeated tries of one command and, with the AckPolicy, decides whether to answer.
 */
#include "zarvo_sim/model.hpp"

#include <algorithm>
#include <cmath>

namespace zarvo::sim {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

double seconds_between(Time a, Time b) {
    return duration<double>(b - a).count();
}

// A signed little-endian 16-bit value in tenths of a degree: bytes 0x38 0xFF give -200, that is
// -20.0. Callers check the payload size first.
double read_tenths(const std::vector<std::uint8_t>& p, std::size_t at) {
    const auto raw =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)));
    return raw / 10.0;
}

void put_tenths(std::vector<std::uint8_t>& out, double degrees) {
    const auto t = static_cast<std::uint16_t>(gimbal::tenths(degrees));
    out.push_back(static_cast<std::uint8_t>(t & 0xFF));
    out.push_back(static_cast<std::uint8_t>(t >> 8));
}

// Brings pan into (-180, 180]; fmod keeps the sign, so 370 gives 10, -190 gives 170 and 180 stays
// 180.
double wrap_pan(double pan) {
    double p = std::fmod(pan, 360.0);
    if (p <= -180) p += 360;
    if (p > 180) p -= 360;
    return p;
}

}  // namespace

Attitude GimbalModel::limit(Attitude a) {
    a.pan = wrap_pan(a.pan);
    a.tilt = std::clamp(a.tilt, -kTiltLimit, kTiltLimit);
    a.roll = std::clamp(a.roll, -kRollLimit, kRollLimit);
    return a;
}

GimbalModel::GimbalModel(AckPolicy policy, Time start, std::uint16_t first_seq)
    : policy_(policy), last_(start), push_seq_(first_seq) {}

void GimbalModel::advance(Time now) {
    // A time no later than the last one changes nothing, so the attitude does not run backwards.
    if (now <= last_) return;
    if (move_) {
        const auto& m = *move_;
        // f is the share of the move done: pan 0 to 90 over 2 s, read 0.5 s in, gives 22.5. A zero
        // duration jumps to the target.
        const double f = m.duration.count() <= 0
                             ? 1.0
                             : std::clamp(duration<double>(now - m.start) / m.duration, 0.0, 1.0);
        // Pan runs the commanded way round, unwrapped, and reads wrapped.
        Attitude a = at_;
        if (m.pan) a.pan = m.from.pan + (m.to.pan - m.from.pan) * f;
        if (m.tilt) a.tilt = m.from.tilt + (m.to.tilt - m.from.tilt) * f;
        if (m.roll) a.roll = m.from.roll + (m.to.roll - m.from.roll) * f;
        at_ = limit(a);
        if (f >= 1.0) move_.reset();
    } else if (drive_) {
        // A drive moves only up to its deadline: 10 °/s with 0.3 s left, read 2 s later, adds just
        // 3°.
        const Time end = std::min(now, drive_->until);
        if (end > last_) {
            const double dt = seconds_between(last_, end);
            at_ = limit({at_.pan + drive_->pan * dt, at_.tilt + drive_->tilt * dt,
                         at_.roll + drive_->roll * dt});
        }
        if (now >= drive_->until) drive_.reset();
    }
    last_ = now;
}

Attitude GimbalModel::attitude(Time now) {
    advance(now);
    return at_;
}

// Payload order is tilt, roll, pan, each in little-endian tenths.
Frame GimbalModel::push(Time now) {
    advance(now);
    Frame f;
    f.sender = gimbal::kGimbal;
    f.receiver = gimbal::kTool;
    f.seq = push_seq_++;
    f.flags = 0x00;
    f.cmd_set = gimbal::kGimbalSet;
    f.cmd_id = gimbal::kAttitudePush;
    put_tenths(f.payload, at_.tilt);
    put_tenths(f.payload, at_.roll);
    put_tenths(f.payload, at_.pan);
    return f;
}

std::vector<Reply> GimbalModel::receive(const Frame& frame, Time now) {
    advance(now);
    if (frame.cmd_set == gimbal::kGeneralSet && frame.cmd_id == gimbal::kHeartbeat) {
        ++heartbeats_;
        return {};
    }
    // Motion commands are for the gimbal's own address, and answers are not commands.
    if (frame.cmd_set != gimbal::kGimbalSet || frame.receiver != gimbal::kGimbal ||
        (frame.flags & gimbal::kResponse))
        return {};
    if (frame.cmd_id == gimbal::kAbsolute) return absolute(frame, now);
    if (frame.cmd_id == gimbal::kSpeed) speed(frame, now);
    return {};
}

// Pan is at 0, roll at 2, tilt at 4 and the switch at 6. kSpeedOn starts a drive that lapses after
// kSpeedWatchdog unless it is sent again, 0x00 stops it, and any other value changes nothing.
void GimbalModel::speed(const Frame& frame, Time now) {
    const auto& p = frame.payload;
    if (p.size() < 7) return;
    if (p[6] == gimbal::kSpeedOn) {
        move_.reset();
        drive_ =
            Drive{read_tenths(p, 0), read_tenths(p, 4), read_tenths(p, 2), now + kSpeedWatchdog};
    } else if (p[6] == 0x00) {
        drive_.reset();
    }
}

std::vector<Reply> GimbalModel::absolute(const Frame& frame, Time now) {
    const auto& p = frame.payload;
    if (p.size() < 8) return {};

    // A try with the same payload soon after an unanswered one is that move tried again.
    const bool again =
        try_ && !try_->answered && try_->payload == p && now - try_->at <= kRetryWindow;
    const unsigned count = again ? try_->count + 1 : 1;
    const bool answer = !policy_.never && count >= policy_.from;
    try_ = Try{p, now, count, answer};

    // Only result code 0 moves the gimbal; with any other code the command is still acknowledged
    // under the policy.
    if (policy_.code == 0) {
        const std::uint8_t absent = p[6];
        Move m;
        m.pan = !(absent & gimbal::kPanAbsent);
        m.roll = !(absent & gimbal::kRollAbsent);
        m.tilt = !(absent & gimbal::kTiltAbsent);
        m.from = at_;
        m.to = at_;
        // Pan is not clamped, so a target of 270 from 0 runs through 180 and ends reading -90.
        if (m.pan) m.to.pan = read_tenths(p, 0);
        if (m.roll) m.to.roll = std::clamp(read_tenths(p, 2), -kRollLimit, kRollLimit);
        if (m.tilt) m.to.tilt = std::clamp(read_tenths(p, 4), -kTiltLimit, kTiltLimit);
        m.start = now;
        // p[7] is in tenths of a second: 25 gives 2.5 s.
        m.duration = std::chrono::duration_cast<nanoseconds>(duration<double>(p[7] / 10.0));
        // Another try of the move under way leaves it running as it is.
        if (m.duration.count() <= 0) {
            drive_.reset();
            move_.reset();
            at_ = limit(m.to);
        } else if (!(move_ && *move_ == m)) {
            drive_.reset();
            move_ = m;
        }
    }

    if (!answer) return {};
    // The ack echoes the command's sequence number to its sender, with the result code as its
    // whole payload.
    Frame ack;
    ack.sender = gimbal::kGimbal;
    ack.receiver = frame.sender;
    ack.seq = frame.seq;
    ack.flags = gimbal::kResponse;
    ack.cmd_set = gimbal::kGimbalSet;
    ack.cmd_id = gimbal::kAbsolute;
    ack.payload = {policy_.code};
    std::vector<Reply> out;
    out.push_back(Reply{std::move(ack), policy_.delay});
    return out;
}

}  // namespace zarvo::sim
