/*
 * Turns the bytes of PTZ controllers into requests and builds the bytes of the answers; the only
 * state is the partial message a Splitter holds between pushes. A datagram goes through
 * parse_datagram, which tells framed from raw, checks and strips an 8-byte header, and hands the
 * bare message to parse_message. parse_message checks the address, the single closing FF and the
 * length, then sends the message to cancel, command or inquiry parsing. On TCP, a Splitter cuts
 * the stream at each FF before parse_message sees it. Each answer is built bare, then wrap puts a
 * reply header in front when the request was framed.
 */
#include "serve/visca_codec.hpp"

#include <algorithm>

namespace vizizaru::serve::visca {
namespace {

constexpr std::uint8_t kAddress = 0x81;  // to the camera at address 1
constexpr std::uint8_t kAnswer = 0x90;   // from the camera at address 1
constexpr std::uint8_t kEnd = 0xFF;

using Parsed = zarvo::expected<Request, ErrorCode>;

// The one refusal the parsers give: every unknown, malformed or wrongly sized message becomes a
// syntax error.
Parsed syntax() {
    return zarvo::unexpected(ErrorCode::syntax);
}

// True when every byte is 00..0F; an empty span is true.
bool nibbles(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b <= 0x0F; });
}

// Zoom and focus drives: stop 00, tele/far 02, wide/near 03, variable 2p and 3p.
bool drive_code(std::uint8_t code) {
    // Any low nibble is taken after 2 or 3, so 20..2F and 30..3F all pass.
    return code == 0x00 || code == 0x02 || code == 0x03 || (code & 0xF0) == 0x20 ||
           (code & 0xF0) == 0x30;
}

// Caps from above only: 00 (an idle axis) stays 00, and 1Ah for tilt becomes 14h.
std::uint8_t clamp_speed(std::uint8_t code, std::uint8_t top) {
    return std::min(code, top);
}

// 01 gives `one`, 02 gives `two`, anything else (03 is stop) gives 0: for pan 01 → -1 left, 02 →
// +1 right; for tilt 01 → +1 up, 02 → -1 down.
int direction(std::uint8_t code, int one, int two) {
    return code == 0x01 ? one : code == 0x02 ? two : 0;
}

// The caller has already checked 81, 01 and the closing FF. `at` answers -1 past the end, so a
// short message falls through to a syntax error without reading out of range.
Parsed command(std::span<const std::uint8_t> m) {
    // m is the whole message, 81 01 … FF, FF only at its end.
    const std::size_t n = m.size();
    const auto at = [&](std::size_t i) -> int { return i < n ? m[i] : -1; };
    if (at(2) == 0x06) {
        switch (at(3)) {
            case 0x01:
                // The two forms share 06 01 and differ only in length: 7 bytes is a preset speed,
                // 9 is a drive, and any other length is refused.
                if (n == 7) return request::PresetSpeed{m[4], m[5]};
                if (n != 9) return syntax();
                // Each direction must be 01, 02 or 03; 03 (stop) then maps to 0 in `direction`.
                if (m[6] < 0x01 || m[6] > 0x03 || m[7] < 0x01 || m[7] > 0x03) return syntax();
                return request::Drive{clamp_speed(m[4], kTopPanSpeed),
                                      clamp_speed(m[5], kTopTiltSpeed), direction(m[6], -1, 1),
                                      direction(m[7], 1, -1)};
            case 0x02:
            case 0x03: {
                // 4 nibbles of pan and 4 of tilt, or 5 of pan and 4 of tilt.
                if (n != 15 && n != 16) return syntax();
                const std::size_t pan_nibbles = n == 15 ? 4 : 5;
                // For n = 15, pan is bytes 6..9, tilt is 10..13 and FF is 14; with 5 pan nibbles,
                // tilt moves to 11..14.
                const auto pan = read_nibbles(m.subspan(6, pan_nibbles));
                const auto tilt = read_nibbles(m.subspan(6 + pan_nibbles, 4));
                // A byte above 0F in either field makes the whole message a syntax error.
                if (!pan || !tilt) return syntax();
                // 06 03 is relative and 06 02 absolute; speeds are capped as for a drive.
                return request::Position{m[3] == 0x03, clamp_speed(m[4], kTopPanSpeed),
                                         clamp_speed(m[5], kTopTiltSpeed), *pan, *tilt};
            }
            case 0x04:
                if (n == 5) return request::Home{};
                return syntax();
            case 0x05:
                if (n == 5) return request::Reset{};
                return syntax();
            default:
                return syntax();
        }
    }
    if (at(2) == 0x04) {
        switch (at(3)) {
            case 0x00:  // power on / standby
                if (n == 6 && (m[4] == 0x02 || m[4] == 0x03)) return request::NoEffect{};
                return syntax();
            case 0x07:  // zoom drive
            case 0x08:  // focus drive
                if (n == 6 && drive_code(m[4])) return request::NoEffect{};
                return syntax();
            case 0x47:  // zoom direct
            case 0x48:  // focus direct
                if (n == 9 && nibbles(m.subspan(4, 4))) return request::NoEffect{};
                return syntax();
            case 0x38:  // focus mode: auto, manual, toggle
                if (n == 6 && (m[4] == 0x02 || m[4] == 0x03 || m[4] == 0x10))
                    return request::NoEffect{};
                return syntax();
            case 0x18:  // one-push focus
                if (n == 6 && m[4] == 0x01) return request::NoEffect{};
                return syntax();
            // m[4] of 00, 01 or 02 maps directly onto reset, set and recall; the preset byte is
            // passed on unchecked.
            case 0x3F:
                if (n == 7 && m[4] <= 0x02)
                    return request::Memory{static_cast<request::Memory::Op>(m[4]), m[5]};
                return syntax();
            default:
                return syntax();
        }
    }
    // Exactly `81 01 00 01 FF`.
    if (at(2) == 0x00 && at(3) == 0x01 && n == 5) return request::InterfaceClear{};
    return syntax();
}

// Every inquiry here is 5 bytes, `81 09 xx yy FF`, keyed on xx yy: for example `81 09 06 12 FF`
// gives 0x0612, the position inquiry.
Parsed inquiry(std::span<const std::uint8_t> m) {
    using What = request::Inquiry::What;
    if (m.size() != 5) return syntax();
    const std::uint16_t code = static_cast<std::uint16_t>((m[2] << 8) | m[3]);
    switch (code) {
        case 0x0612:
            return request::Inquiry{What::position};
        case 0x0611:
            return request::Inquiry{What::max_speed};
        case 0x0400:
            return request::Inquiry{What::power};
        case 0x0447:
            return request::Inquiry{What::zoom_position};
        case 0x0448:
            return request::Inquiry{What::focus_position};
        case 0x0438:
            return request::Inquiry{What::focus_mode};
        case 0x0439:
            return request::Inquiry{What::exposure_mode};
        case 0x0002:
            return request::Inquiry{What::version};
        default:
            // The block inquiries (09 7E 7E 0x) among them: a camera without them answers with
            // a syntax error, which the controllers that send them take as "not supported" and
            // carry on; a block of made-up values would show as settings the camera does not
            // have.
            return syntax();
    }
}

// Used on 4 bytes only, which fill the 32 bits exactly.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

// type (2 bytes), length (2), sequence (4), all big-endian; the length keeps only its low 16 bits.
Bytes header(PayloadType type, std::size_t length, std::uint32_t sequence) {
    const auto t = static_cast<std::uint16_t>(type);
    return Bytes{
        static_cast<std::uint8_t>(t >> 8),         static_cast<std::uint8_t>(t & 0xFF),
        static_cast<std::uint8_t>(length >> 8),    static_cast<std::uint8_t>(length & 0xFF),
        static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
        static_cast<std::uint8_t>(sequence >> 8),  static_cast<std::uint8_t>(sequence)};
}

Bytes control_answer(std::uint32_t sequence, std::initializer_list<std::uint8_t> payload) {
    Bytes out = header(PayloadType::control_reply, payload.size(), sequence);
    append(out, payload);
    return out;
}

}  // namespace

// The byte search stops before the last byte, so an FF anywhere earlier marks two messages run
// together and is refused. A cancel must be exactly `81 2y FF` with y 1 or 2: `81 21 FF` gives
// Cancel{1}, and `81 23 FF` gives a syntax error.
zarvo::expected<Request, ErrorCode> parse_message(std::span<const std::uint8_t> m) {
    if (m.size() < 3 || m.size() > kLargestMessage) return syntax();
    if (m.front() != kAddress || m.back() != kEnd) return syntax();
    if (std::find(m.begin(), m.end() - 1, kEnd) != m.end() - 1) return syntax();
    if ((m[1] & 0xF0) == 0x20) {
        const std::uint8_t socket = m[1] & 0x0F;
        if (m.size() != 3 || socket < 1 || socket > 2) return syntax();
        return request::Cancel{socket};
    }
    if (m[1] == 0x01) return command(m);
    if (m[1] == 0x09) return inquiry(m);
    return syntax();
}

// An empty datagram is a syntax error in the raw form, with sequence 0.
Datagram parse_datagram(std::span<const std::uint8_t> bytes) {
    Datagram d;
    if (bytes.empty()) {
        d.asks = ErrorCode::syntax;
        return d;
    }
    if (bytes[0] == 0x01 || bytes[0] == 0x02) {
        d.form = Form::framed;
        // A header cut short leaves the sequence at 0 for the error answer.
        if (bytes.size() < kHeader) {
            d.asks = ErrorCode::syntax;
            return d;
        }
        // The sequence is read before any further check, so every later error echoes it.
        const auto type = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
        const std::size_t length = static_cast<std::size_t>((bytes[2] << 8) | bytes[3]);
        d.sequence = big_endian(bytes.subspan(4, 4));
        const auto payload = bytes.subspan(kHeader);
        // Reply types are checked before the length, so even a malformed reply gets no answer.
        if (type == static_cast<std::uint16_t>(PayloadType::reply) ||
            type == static_cast<std::uint16_t>(PayloadType::control_reply)) {
            d.asks = NotARequest{};
            return d;
        }
        // A wrong length field, such as 5 over a 6-byte payload, is refused even when the message
        // inside is good.
        if (length < 1 || length > kLargestMessage || length != payload.size()) {
            d.asks = ErrorCode::syntax;
            return d;
        }
        // Only a payload of exactly the single byte 01 is RESET; a longer payload starting 01
        // counts as unknown.
        if (type == static_cast<std::uint16_t>(PayloadType::control)) {
            if (payload.size() == 1 && payload[0] == 0x01)
                d.asks = ControlReset{};
            else
                d.asks = ControlUnknown{};
            return d;
        }
        // device_setting and unlisted types are refused.
        if (type != static_cast<std::uint16_t>(PayloadType::command) &&
            type != static_cast<std::uint16_t>(PayloadType::inquiry)) {
            d.asks = ErrorCode::syntax;
            return d;
        }
        auto parsed = parse_message(payload);
        if (parsed)
            d.asks = std::move(*parsed);
        else
            d.asks = parsed.error();
        return d;
    }
    // A raw 9x message is another camera's answer; the framed check above comes first, so this
    // only sees bytes that are not 01 or 02.
    if ((bytes[0] & 0xF0) == kAnswer) {
        d.asks = NotARequest{};
        return d;
    }
    auto parsed = parse_message(bytes);
    if (parsed)
        d.asks = std::move(*parsed);
    else
        d.asks = parsed.error();
    return d;
}

// Each FF closes the current message, even an empty one, so a lone FF comes out as a 0-byte
// message. Bytes are kept until 17 are waiting, then dropped with over_ set; the FF that ends such
// a message is not added either, so the 17-byte result is too long for parse_message.
std::vector<Bytes> Splitter::push(std::span<const std::uint8_t> bytes) {
    std::vector<Bytes> out;
    for (std::uint8_t b : bytes) {
        if (b == kEnd) {
            if (!over_) partial_.push_back(b);
            out.push_back(std::move(partial_));
            partial_.clear();
            over_ = false;
            continue;
        }
        if (partial_.size() > kLargestMessage) {
            over_ = true;
            continue;
        }
        partial_.push_back(b);
    }
    return out;
}

// Only the low nibble of the socket is kept: socket 1 gives `90 41 FF`.
Bytes ack(std::uint8_t socket) {
    return Bytes{kAnswer, static_cast<std::uint8_t>(0x40 | (socket & 0x0F)), kEnd};
}

Bytes completion(std::uint8_t socket) {
    return Bytes{kAnswer, static_cast<std::uint8_t>(0x50 | (socket & 0x0F)), kEnd};
}

// Socket 0 is used for errors that belong to no socket: error(0, syntax) is `90 60 02 FF`.
Bytes error(std::uint8_t socket, ErrorCode code) {
    return Bytes{kAnswer, static_cast<std::uint8_t>(0x60 | (socket & 0x0F)),
                 static_cast<std::uint8_t>(code), kEnd};
}

Bytes inquiry_answer(std::span<const std::uint8_t> body) {
    Bytes out{kAnswer, 0x50};
    append(out, body);
    out.push_back(kEnd);
    return out;
}

// The header's length is the length of the bare answer; its sequence is the one the request
// carried.
Bytes wrap(Form form, std::uint32_t sequence, std::span<const std::uint8_t> answer) {
    if (form == Form::raw) return Bytes(answer.begin(), answer.end());
    Bytes out = header(PayloadType::reply, answer.size(), sequence);
    append(out, answer);
    return out;
}

Bytes control_reset_answer(std::uint32_t sequence) {
    return control_answer(sequence, {0x01});
}

Bytes control_unknown_answer(std::uint32_t sequence) {
    return control_answer(sequence, {0x0F, 0x02});
}

// At most 7 nibbles, so the 28-bit value never overflows the shift. When the top bit of the
// 4·count bits is set, 2^bits is subtracted: 0F 0E 00 00 reads as 0xFE00, bit 15 is set, and
// 0xFE00 − 0x10000 gives −512.
std::optional<std::int32_t> read_nibbles(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > 7 || !nibbles(bytes)) return std::nullopt;
    std::int32_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 4) | b;
    const int bits = static_cast<int>(bytes.size()) * 4;
    if (value & (std::int32_t{1} << (bits - 1))) value -= std::int32_t{1} << bits;
    return value;
}

// Values are clamped to the int16 range, then the cast gives two's complement: −1 becomes FFFF and
// comes out as 0F 0F 0F 0F, and 40000 becomes 7FFF.
std::array<std::uint8_t, 4> write_nibbles(std::int32_t value) {
    const auto v = static_cast<std::uint16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
    return {static_cast<std::uint8_t>((v >> 12) & 0x0F), static_cast<std::uint8_t>((v >> 8) & 0x0F),
            static_cast<std::uint8_t>((v >> 4) & 0x0F), static_cast<std::uint8_t>(v & 0x0F)};
}

}  // namespace vizizaru::serve::visca
