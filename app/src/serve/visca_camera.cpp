#include "serve/visca_camera.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zarvo/numbers.hpp"

namespace vizizaru::serve::visca {
namespace {

using What = request::Inquiry::What;

// The curve of speed codes: codes 1 to 8 grow by a constant factor from 1.1 % to 22.8 % of the
// top (fine steps for slow framing), codes 8 to 24 (18h) evenly to the top.
constexpr double kSlowest = 0.011;
constexpr double kKnee = 0.228;
constexpr int kKneeCode = 8;

// Where home and reset go, and at which speed code.
constexpr std::uint8_t kHomeSpeed = 0x14;
// A preset recalled without a speed of its own takes the move's usual time.
constexpr double kRecallSeconds = 2;

double round_to(double x, double step) {
    return std::round(x / step) * step;
}

double clamp_angle(double degrees) {
    return std::clamp(degrees, -zarvo::kAxisLimit, zarvo::kAxisLimit);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string move_line(const zarvo::Attitude& to, double s, bool roll) {
    std::string line =
        fmt::format("move --pan {} --tilt {}", zarvo::fmt_num(round_to(to.pan, 0.01)),
                    zarvo::fmt_num(round_to(to.tilt, 0.01)));
    if (roll) line += fmt::format(" --roll {}", zarvo::fmt_num(round_to(to.roll, 0.01)));
    return line + fmt::format(" --seconds {}", zarvo::fmt_num(s));
}

Bytes two_bytes(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace

double speed_of(std::uint8_t code, double top) {
    if (code == 0) return 0;
    const int c = std::min<int>(code, kTopPanSpeed);
    double fraction = 0;
    if (c <= kKneeCode)
        fraction = kSlowest * std::pow(kKnee / kSlowest, (c - 1) / double(kKneeCode - 1));
    else
        fraction = kKnee + (1 - kKnee) * (c - kKneeCode) / double(kTopPanSpeed - kKneeCode);
    return fraction * top;
}

double Camera::seconds_to(const zarvo::Attitude& from, const zarvo::Attitude& to, double pan_rate,
                          double tilt_rate) const {
    double s = zarvo::kShortestMove;
    if (settings_.max_speed) {
        pan_rate = std::min(pan_rate, *settings_.max_speed);
        tilt_rate = std::min(tilt_rate, *settings_.max_speed);
    }
    if (pan_rate > 0) s = std::max(s, std::abs(to.pan - from.pan) / pan_rate);
    if (tilt_rate > 0) s = std::max(s, std::abs(to.tilt - from.tilt) / tilt_rate);
    // To the tenth the gimbal takes, so that the completion comes when the move is over.
    return std::clamp(std::ceil(s * 10 - 1e-9) / 10, zarvo::kShortestMove, zarvo::kLongestMove);
}

Bytes Camera::inquiry(What what) const {
    switch (what) {
        case What::position: {
            const auto at = gimbal_.attitude().value_or(zarvo::Attitude{});
            const auto pan = write_nibbles(
                static_cast<std::int32_t>(std::lround(at.pan * settings_.units_per_degree)));
            const auto tilt = write_nibbles(
                static_cast<std::int32_t>(std::lround(at.tilt * settings_.units_per_degree)));
            Bytes body(pan.begin(), pan.end());
            append(body, tilt);
            return inquiry_answer(body);
        }
        case What::max_speed:
            return inquiry_answer(Bytes{kTopPanSpeed, kTopTiltSpeed});
        case What::power:
            return inquiry_answer(Bytes{0x02});  // on
        case What::zoom_position:
        case What::focus_position:
            // No zoom and a fixed focus: always at the wide end.
            return inquiry_answer(Bytes{0, 0, 0, 0});
        case What::focus_mode:
            return inquiry_answer(Bytes{0x03});  // manual: nothing to focus
        case What::exposure_mode:
            return inquiry_answer(Bytes{0x00});  // full auto
        case What::version: {
            Bytes body = two_bytes(kVendor);
            for (auto part : {kModel, kRomVersion}) {
                const Bytes b = two_bytes(part);
                append(body, b);
            }
            body.push_back(0x02);  // sockets
            return inquiry_answer(body);
        }
    }
    return error(0, ErrorCode::syntax);
}

Outcome Camera::handle(Controller& controller, const Request& request) {
    if (const auto* ask = std::get_if<request::Inquiry>(&request))
        return {{inquiry(ask->what)}, {}};
    if (std::holds_alternative<request::InterfaceClear>(request))
        return {{inquiry_answer(Bytes{})}, {}};
    if (const auto* cancel = std::get_if<request::Cancel>(&request)) {
        auto& pending = controller.pending[cancel->socket - 1];
        // A controller's cancel ends its own motion only; from one without the lease it has no
        // effect.
        if (gimbal_.holds(controller.who)) gimbal_.halt(controller.who);
        if (pending) {
            pending.reset();  // its completion is not sent
            return {{error(cancel->socket, ErrorCode::cancelled)}, {}};
        }
        return {{ack(cancel->socket), completion(cancel->socket)}, {}};
    }
    return command(controller, request);
}

Outcome Camera::command(Controller& controller, const Request& request) {
    std::uint8_t socket = 0;
    for (std::uint8_t s = 1; s <= 2 && !socket; ++s)
        if (!controller.pending[s - 1]) socket = s;
    if (!socket) return {{error(0, ErrorCode::buffer_full)}, {}};

    const auto done_now = [&]() -> Outcome { return {{ack(socket), completion(socket)}, {}}; };
    const auto done_after = [&](double s) -> Outcome {
        const std::uint64_t token = next_token_++;
        controller.pending[socket - 1] = token;
        return {{ack(socket)}, Outcome::Later{socket, token, seconds(s)}};
    };
    const auto refused = [&]() -> Outcome {
        return {{error(socket, ErrorCode::not_executable)}, {}};
    };
    // Motion needs the gimbal and the lease, taken when free: else "not executable".
    const auto may_move = [&] { return gimbal_.connected() && gimbal_.claim(controller.who); };
    const ClientId who = controller.who;

    if (const auto* drive = std::get_if<request::Drive>(&request)) {
        const double pan = drive->pan * speed_of(drive->pan_speed, settings_.top_speed);
        const double tilt = drive->tilt * speed_of(drive->tilt_speed, settings_.top_speed);
        if (pan == 0 && tilt == 0) {
            // A stop from a controller without the lease has no effect: it must not end
            // another's motion.
            if (gimbal_.holds(who)) gimbal_.drive(who, zarvo::Axes{0.0, 0.0, 0.0});
            return done_now();
        }
        if (!may_move()) return refused();
        // Roll is left out: it stays where it is. After a stop from elsewhere the controller
        // lets go (03 03) before it drives again, so that a press still held starts nothing.
        if (!gimbal_.drive(who, zarvo::Axes{pan, tilt, {}})) return refused();
        return done_now();
    }
    if (const auto* position = std::get_if<request::Position>(&request)) {
        if (!may_move()) return refused();
        const auto at = gimbal_.attitude();
        if (position->relative && !at) return refused();
        const zarvo::Attitude from = at.value_or(zarvo::Attitude{});
        zarvo::Attitude to{position->pan / settings_.units_per_degree,
                           position->tilt / settings_.units_per_degree, from.roll};
        if (position->relative) {
            to.pan += from.pan;
            to.tilt += from.tilt;
        }
        to.pan = clamp_angle(to.pan);
        to.tilt = clamp_angle(to.tilt);
        // Speed 00 moves at the slowest speed rather than never.
        const double s = seconds_to(
            from, to, speed_of(std::max<std::uint8_t>(position->pan_speed, 1), settings_.top_speed),
            speed_of(std::max<std::uint8_t>(position->tilt_speed, 1), settings_.top_speed));
        gimbal_.line(who, move_line(to, s, false), true);
        return done_after(s);
    }
    if (std::holds_alternative<request::Home>(request) ||
        std::holds_alternative<request::Reset>(request)) {
        if (!may_move()) return refused();
        const auto from = gimbal_.attitude().value_or(zarvo::Attitude{});
        const double rate = speed_of(kHomeSpeed, settings_.top_speed);
        double s = seconds_to(from, {}, rate, rate);
        // Roll comes home at the pan's rate too.
        s = std::max(s, std::clamp(std::ceil(std::abs(from.roll) / rate * 10) / 10,
                                   zarvo::kShortestMove, zarvo::kLongestMove));
        gimbal_.line(who, move_line({}, s, true), true);
        return done_after(s);
    }
    if (const auto* speed = std::get_if<request::PresetSpeed>(&request)) {
        preset_speeds_[speed->preset] = std::min(speed->speed, kTopPanSpeed);
        return done_now();
    }
    if (const auto* memory = std::get_if<request::Memory>(&request)) {
        const int n = memory->preset;
        switch (memory->op) {
            case request::Memory::Op::set:
                if (!gimbal_.connected()) return refused();
                gimbal_.line(who, fmt::format("preset set {}", n), false);
                return done_now();
            case request::Memory::Op::reset:
                gimbal_.line(who, fmt::format("preset delete {}", n), false);
                return done_now();
            case request::Memory::Op::recall: {
                if (!may_move()) return refused();
                double s = kRecallSeconds;
                const auto speed = preset_speeds_.find(memory->preset);
                const auto target = gimbal_.preset(n);
                const auto from = gimbal_.attitude();
                if (speed != preset_speeds_.end() && target && from) {
                    const double rate =
                        speed_of(std::max<std::uint8_t>(speed->second, 1), settings_.top_speed);
                    s = seconds_to(*from, *target, rate, rate);
                }
                gimbal_.line(who, fmt::format("preset goto {} --seconds {}", n, zarvo::fmt_num(s)),
                             true);
                return done_after(s);
            }
        }
    }
    // Power, zoom and focus: this camera has nothing behind them.
    return done_now();
}

std::optional<Bytes> Camera::complete(Controller& controller, std::uint8_t socket,
                                      std::uint64_t token) {
    if (socket < 1 || socket > 2) return std::nullopt;
    auto& pending = controller.pending[socket - 1];
    if (pending != token) return std::nullopt;
    pending.reset();
    return completion(socket);
}

}  // namespace vizizaru::serve::visca
