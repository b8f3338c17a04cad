#pragma once
// The gimbal as a PTZ camera: what each request of a controller is answered, now and later, and
// what it asks of the gimbal. No sockets and no timers: the listener sends the answers, and
// sends a completion that comes later once its time has passed (Camera::complete).
//
// Each controller has two command sockets. A command takes a free one: ACK `90 4y FF` now,
// completion `90 5y FF` when it is done (a drive at once, a move when its time has passed); with
// both taken it is refused `90 60 03 FF`. Inquiries are answered at once on socket 0.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serve/lease.hpp"
#include "serve/visca_codec.hpp"
#include "zarvo/gimbal.hpp"

namespace vizizaru::serve::visca {

using Clock = std::chrono::steady_clock;

struct Settings {
    double units_per_degree = 51.2;   // position units per degree (pan ±170° is DE00/2200)
    double top_speed = 90;            // degrees per second at the top pan speed code (18h)
    std::optional<double> max_speed;  // the server's cap on every rate: moves take longer
    Clock::duration watchdog = std::chrono::seconds(3);
};

// Degrees per second of a pan or tilt speed code, on a curve like cameras': slow codes close
// together for framing, then evenly up to `top` at 18h. 00 is 0. Tilt uses the same curve up to
// its top code, 14h.
double speed_of(std::uint8_t code, double top);

// What the identity inquiry answers: our own vendor and model codes (the letters "ZV" and "SC"),
// the program's version as ROM version, two sockets.
inline constexpr std::uint16_t kVendor = 0x5A56;
inline constexpr std::uint16_t kModel = 0x5343;
inline constexpr std::uint16_t kRomVersion = 0x0010;  // 0.1.0

// What the camera needs of the server for one controller (`who`): the hub in the program, a fake
// in the tests.
class Gimbal {
  public:
    virtual ~Gimbal() = default;
    virtual bool connected() const = 0;
    virtual std::optional<zarvo::Attitude> attitude() const = 0;
    // Whether `who` holds the pilot's lease, taking it when it is free.
    virtual bool claim(ClientId who) = 0;
    virtual bool holds(ClientId who) const = 0;
    // Live rates (degrees per second) for as long as `who` is heard from; all zero stops. False
    // when they start nothing: a stop came since `who` last stopped its drive itself.
    virtual bool drive(ClientId who, const zarvo::Axes& rates) = 0;
    // Ends `who`'s drive and its running line.
    virtual void halt(ClientId who) = 0;
    // A session line, as a network client sends it; one that `moves` the gimbal replaces the
    // motion of `who`'s lines before it.
    virtual void line(ClientId who, std::string text, bool moves) = 0;
    // Where preset `number` points, when the gimbal knows it.
    virtual std::optional<zarvo::Attitude> preset(int number) const = 0;
};

// One controller as the camera sees it: which of its sockets wait for their completion.
struct Controller {
    ClientId who = 0;
    std::array<std::optional<std::uint64_t>, 2> pending;  // the token of socket 1 and socket 2
};

// What to answer: `now` in order, and maybe a completion later.
struct Outcome {
    std::vector<Bytes> now;
    struct Later {
        std::uint8_t socket = 1;
        std::uint64_t token = 0;
        Clock::duration after{};
    };
    std::optional<Later> later;
};

class Camera {
  public:
    Camera(Settings settings, Gimbal& gimbal) : settings_(settings), gimbal_(gimbal) {}

    Outcome handle(Controller& controller, const Request& request);
    // The completion of socket `socket` once its time has passed, unless it was cancelled (or
    // the socket has been taken again since: `token` tells).
    std::optional<Bytes> complete(Controller& controller, std::uint8_t socket, std::uint64_t token);

    const Settings& settings() const { return settings_; }

  private:
    Outcome command(Controller& controller, const Request& request);
    Bytes inquiry(request::Inquiry::What what) const;
    // A move over the time the speeds give from where the gimbal is: its line and its seconds.
    double seconds_to(const zarvo::Attitude& from, const zarvo::Attitude& to, double pan_rate,
                      double tilt_rate) const;

    Settings settings_;
    Gimbal& gimbal_;
    std::map<std::uint8_t, std::uint8_t> preset_speeds_;  // preset → speed code
    std::uint64_t next_token_ = 1;
};

}  // namespace vizizaru::serve::visca
