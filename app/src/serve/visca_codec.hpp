#pragma once
// The bytes PTZ controllers speak, both ways, and nothing else: no sockets, no clock, no gimbal.
// A controller sends either plain messages (raw: `81 … FF`, over UDP or split on FF over TCP) or
// the same messages behind an 8-byte header (framed: payload type, payload length, sequence
// number, all big-endian). Each datagram is read for what it is, whatever port it came to, and
// answered in its own form.
//
// The camera here is at address 1: requests start 81, answers 90. Answers are ACK `90 4y FF`,
// completion `90 5y FF`, inquiry answer `90 50 … FF` and error `90 6y ee FF` (y the socket).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zarvo/expected.hpp"

namespace vizizaru::serve::visca {

using Bytes = std::vector<std::uint8_t>;

enum class Form { raw, framed };

// The payload types of the framed header.
enum class PayloadType : std::uint16_t {
    command = 0x0100,
    inquiry = 0x0110,
    reply = 0x0111,
    device_setting = 0x0120,
    control = 0x0200,
    control_reply = 0x0201,
};

// Error codes we send. Only these: the strictest controllers drop the connection on any other
// (04 is sent only in answer to the controller's own cancel).
enum class ErrorCode : std::uint8_t {
    syntax = 0x02,  // also a wrong length, an unknown or malformed message
    buffer_full = 0x03,
    cancelled = 0x04,
    not_executable = 0x41,
};

// The largest VISCA message (address to FF) and framed payload.
inline constexpr std::size_t kLargestMessage = 16;
inline constexpr std::size_t kHeader = 8;

// --- What a controller asks

namespace request {
// Pan-tilt drive `81 01 06 01 VV WW PP TT FF`. Directions: pan -1 left, +1 right, 0 stop; tilt
// +1 up, -1 down, 0 stop. Speeds as sent, pan clamped to 01..18h and tilt to 01..14h (some
// keyboards send tilt up to 18h); 00 (an idle axis) is kept as 00.
struct Drive {
    std::uint8_t pan_speed = 0;
    std::uint8_t tilt_speed = 0;
    int pan = 0;
    int tilt = 0;
    bool operator==(const Drive&) const = default;
};
// Absolute or relative position `81 01 06 02|03 VV WW 0p… 0t… FF`: 4 nibbles each, or 5 for
// pan and 4 for tilt; signed (two's complement in as many bits as the nibbles give).
struct Position {
    bool relative = false;
    std::uint8_t pan_speed = 0;
    std::uint8_t tilt_speed = 0;
    std::int32_t pan = 0;
    std::int32_t tilt = 0;
    bool operator==(const Position&) const = default;
};
struct Home {
    bool operator==(const Home&) const = default;
};
struct Reset {
    bool operator==(const Reset&) const = default;
};
// The 7-byte `81 01 06 01 pp ss FF` of one class of cameras: the travel speed of preset pp.
struct PresetSpeed {
    std::uint8_t preset = 0;
    std::uint8_t speed = 0;
    bool operator==(const PresetSpeed&) const = default;
};
// Memory `81 01 04 3F 0n pp FF`.
struct Memory {
    enum class Op : std::uint8_t { reset = 0, set = 1, recall = 2 };
    Op op = Op::set;
    std::uint8_t preset = 0;
    bool operator==(const Memory&) const = default;
};
// Commands this camera knows and has nothing behind (power, zoom, focus): acknowledged and
// completed without effect.
struct NoEffect {
    bool operator==(const NoEffect&) const = default;
};
// Interface clear `81 01 00 01 FF`: answered `90 50 FF` at once.
struct InterfaceClear {
    bool operator==(const InterfaceClear&) const = default;
};
// Cancel `81 2y FF` of the command on socket y.
struct Cancel {
    std::uint8_t socket = 1;
    bool operator==(const Cancel&) const = default;
};
struct Inquiry {
    enum class What {
        position,        // 09 06 12
        max_speed,       // 09 06 11
        power,           // 09 04 00
        zoom_position,   // 09 04 47
        focus_position,  // 09 04 48
        focus_mode,      // 09 04 38
        exposure_mode,   // 09 04 39
        version,         // 09 00 02
    };
    What what = What::position;
    bool operator==(const Inquiry&) const = default;
};
}  // namespace request

using Request = std::variant<request::Drive, request::Position, request::Home, request::Reset,
                             request::PresetSpeed, request::Memory, request::NoEffect,
                             request::InterfaceClear, request::Cancel, request::Inquiry>;

// The highest speed codes: pan 18h; tilt 14h (what we answer to the max speed inquiry, and where
// higher tilt codes are clamped).
inline constexpr std::uint8_t kTopPanSpeed = 0x18;
inline constexpr std::uint8_t kTopTiltSpeed = 0x14;

// One VISCA message, address byte to FF: what it asks, or the syntax error (also for a wrong
// length, a message for another address, an unknown message, or one we choose not to answer).
zarvo::expected<Request, ErrorCode> parse_message(std::span<const std::uint8_t> message);

// --- One datagram

// RESET of the framed form (control payload 01): the sequence starts again at 0.
struct ControlReset {};
// Another control payload: answered with the control reply 0F 02 (message type).
struct ControlUnknown {};
// An answer, not a request (a reply header, or a raw message from a camera, 9x): never answered,
// so that two cameras pointed at each other cannot bounce errors forever.
struct NotARequest {};

struct Datagram {
    Form form = Form::raw;
    std::uint32_t sequence = 0;  // framed only: echoed in every answer, never enforced
    // What it asks, or the error to answer with (ErrorCode::syntax).
    std::variant<Request, ControlReset, ControlUnknown, NotARequest, ErrorCode> asks;
};

// A datagram whose byte 0 is 01 or 02 is framed; anything else is read as raw. A framed header
// whose length field is not the rest of the datagram, or not 1 to 16, is a syntax error (its
// sequence echoed when the header was complete).
Datagram parse_datagram(std::span<const std::uint8_t> bytes);

// Raw messages of a byte stream (TCP), split after each FF. The bytes of a message beyond the
// largest are not kept: such a message comes out cut short after kLargestMessage + 1 bytes and
// without its FF, which parse_message refuses as a syntax error. At most that many bytes wait.
class Splitter {
  public:
    // The messages completed by `bytes`, in order.
    std::vector<Bytes> push(std::span<const std::uint8_t> bytes);
    std::size_t waiting() const { return partial_.size(); }

  private:
    Bytes partial_;
    bool over_ = false;  // the message being read is already too long
};

// --- Answers (the VISCA message alone)

Bytes ack(std::uint8_t socket);
Bytes completion(std::uint8_t socket);
Bytes error(std::uint8_t socket, ErrorCode code);
// `90 50 <body> FF`.
Bytes inquiry_answer(std::span<const std::uint8_t> body);

// A VISCA answer as it goes back in `form`: raw as it is, framed behind a reply header with the
// request's sequence number.
Bytes wrap(Form form, std::uint32_t sequence, std::span<const std::uint8_t> answer);
// The framed answers to control messages: RESET (control reply 01) and an unknown one (0F 02).
Bytes control_reset_answer(std::uint32_t sequence);
Bytes control_unknown_answer(std::uint32_t sequence);

// `more` at the end of `bytes`, a byte at a time: g++ 12 at -O3 takes a range insert of a few
// bytes for a write out of bounds (a false -Warray-bounds).
template <typename Range>
void append(Bytes& bytes, const Range& more) {
    for (std::uint8_t b : more) bytes.push_back(b);
}

// --- Numbers

// A signed value spread one nibble per byte (`0p 0p 0p 0p`), two's complement in 4 × `count`
// bits; nothing when a byte is above 0F.
std::optional<std::int32_t> read_nibbles(std::span<const std::uint8_t> bytes);
// `value` clamped to 16 bits, written as 4 nibbles.
std::array<std::uint8_t, 4> write_nibbles(std::int32_t value);

}  // namespace vizizaru::serve::visca
