#pragma once
// DUML, the gimbal's framed command protocol: the frame record, its wire form with the two
// checksums, the reassembly of frames from the notification byte stream, and the frame trace.
//
// Wire layout of a frame with an n-byte payload (n <= 1010, multi-byte fields little-endian):
//   0: 0x55 | 1-2: total length (n + 13) in bits 0-9, version 1 in bits 10-15 | 3: header check
//   4: sender | 5: receiver | 6-7: seq | 8: flags | 9: cmd_set | 10: cmd_id | 11..: payload
//   11 + n: frame check (2 bytes)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/expected.hpp"

namespace zarvo {

// Why a byte sequence is not one frame; the kinds are tested in this order.
enum class DecodeError {
    TooShort,        // fewer than 4 bytes
    BadStart,        // byte 0 is not 0x55
    BadHeaderCheck,  // byte 3 is not the header check of bytes 0-2
    BadVersion,      // the version bits of the length word are not 1
    BadLength,       // the declared length is below 13 or not the number of bytes given
    BadFrameCheck,   // the frame check differs from the one stored in the last two bytes
};

// The kind's name, e.g. "BadFrameCheck".
std::string_view to_string(DecodeError e);

// One DUML frame. A plain value that owns its payload; it is moved, not shared.
struct Frame {
    std::uint8_t sender = 0;
    std::uint8_t receiver = 0;
    std::uint16_t seq = 0;
    std::uint8_t flags = 0;
    std::uint8_t cmd_set = 0;
    std::uint8_t cmd_id = 0;
    std::vector<std::uint8_t> payload;  // at most 1010 bytes

    // The wire bytes, in one allocation of exactly payload.size() + 13 bytes. A payload longer
    // than 1010 bytes is a programming error: it stops the program with
    // "DUML payload of {} bytes is too long".
    std::vector<std::uint8_t> encode() const;

    // Exactly one frame's bytes, nothing before or after them, to the frame; otherwise the
    // first check that failed. Never fails in any other way, whatever the bytes.
    static expected<Frame, DecodeError> decode(std::span<const std::uint8_t> bytes);

    // The command as "04/0c": set and id in two-digit lowercase hexadecimal.
    std::string command() const;

    // The one-line text form used by the trace, e.g.
    // "02->04 seq  4660 flags 00 cmd 04/0c [00 00 00 00 00 00 00]".
    std::string text() const;

    bool operator==(const Frame&) const = default;
};

// Reassembles frames from the notification byte stream, resynchronising after damaged or
// foreign bytes. Every byte pushed ends in exactly one place: in a returned frame, discarded,
// or still buffered. Between calls the buffer is empty or begins with 0x55, and it never holds
// more than 1022 bytes. Used by one task; no locking.
class StreamDecoder {
  public:
    static constexpr std::size_t kMaxBuffered = 1022;

    // The frames this chunk completes, in stream order (possibly none). Never fails.
    std::vector<Frame> push(std::span<const std::uint8_t> chunk);

    // The bytes received and not yet consumed.
    std::span<const std::uint8_t> buffered() const { return buffer_; }

  private:
    std::vector<std::uint8_t> buffer_;
};

namespace duml {

inline constexpr std::uint8_t kStart = 0x55;
inline constexpr std::size_t kOverhead = 13;
inline constexpr std::size_t kMaxFrame = 1023;
inline constexpr std::size_t kMaxPayload = kMaxFrame - kOverhead;  // 1010
inline constexpr std::uint8_t kHeaderCheckStart = 0x77;
inline constexpr std::uint16_t kFrameCheckStart = 0x3692;

namespace detail {
// Reflected table: i shifted right eight times, XORed with `poly` after every shift that drops a
// 1 bit.
template <class T>
constexpr std::array<T, 256> reflected_table(T poly) {
    std::array<T, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        T r = static_cast<T>(i);
        for (int k = 0; k < 8; ++k) r = static_cast<T>((r & 1) ? (r >> 1) ^ poly : (r >> 1));
        t[i] = r;
    }
    return t;
}
}  // namespace detail

// CRC-8 with polynomial 0x31 (reflected 0x8C), the table of CRC-8/MAXIM-DOW.
inline constexpr std::array<std::uint8_t, 256> kHeaderCheckTable =
    detail::reflected_table<std::uint8_t>(0x8C);
// CRC-16 with polynomial 0x1021 (reflected 0x8408), the table of CRC-16/KERMIT.
inline constexpr std::array<std::uint16_t, 256> kFrameCheckTable =
    detail::reflected_table<std::uint16_t>(0x8408);

// The header check (byte 3) over `bytes`: one table lookup per byte, no final XOR.
constexpr std::uint8_t header_check(std::span<const std::uint8_t> bytes,
                                    std::uint8_t start = kHeaderCheckStart) {
    std::uint8_t r = start;
    for (std::uint8_t b : bytes) r = kHeaderCheckTable[r ^ b];
    return r;
}

// The frame check (last two bytes, low byte first) over `bytes`: one table lookup per byte, no
// final XOR.
constexpr std::uint16_t frame_check(std::span<const std::uint8_t> bytes,
                                    std::uint16_t start = kFrameCheckStart) {
    std::uint16_t r = start;
    for (std::uint8_t b : bytes)
        r = static_cast<std::uint16_t>(kFrameCheckTable[(r ^ b) & 0xFF] ^ (r >> 8));
    return r;
}

// Every byte as two lowercase hexadecimal digits, separated by single spaces: "55 0d 04".
std::string hex(std::span<const std::uint8_t> bytes);

// The transmit trace line without its line feed: "tx {text}  | {hex of the encoded frame}".
// `encoded` is what `frame.encode()` returned.
std::string tx_line(const Frame& frame, std::span<const std::uint8_t> encoded);

// The receive trace line without its line feed: "rx {text}".
std::string rx_line(const Frame& frame);

}  // namespace duml
}  // namespace zarvo
