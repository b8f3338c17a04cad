/*
 * Encodes and decodes DUML frames laid out in this order: a start byte, a little-endian
 * length-and-version word, a one-byte header check, sender, receiver, a little-endian seq, flags,
 * command set and id, the payload, and a two-byte frame check stored low byte first. Frame::encode
 * writes that layout, and Frame::decode checks it field by field, returning the first failure it
 * finds. StreamDecoder::push finds frames in arbitrary chunks of a byte stream and keeps an
 * unfinished tail in buffer_ between calls. The duml helpers render frames and bytes as hex text
 * for trace lines.
 */
#include "zarvo/duml.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zarvo {

namespace {

// The start byte, the length-and-version word and the header check: the least needed before the
// header can be judged.
constexpr std::size_t kHeaderSize = 4;
// The payload follows the four header bytes and bytes 4 to 10, which hold addressing, seq, flags
// and command.
constexpr std::size_t kPayloadOffset = 11;

// The declared total length (bits 0-9 of the length-and-version word).
constexpr std::size_t declared_length(const std::uint8_t* h) {
    // Example: h[1] = 0x20 and h[2] = 0x04 give 0x20 | (0x00 << 8) = 32, because the version bits
    // in h[2] are masked off; the largest length expressible is 1023.
    return h[1] | (static_cast<std::size_t>(h[2] & 0x03) << 8);
}

// The version bits (10-15 of the length-and-version word) say 1.
constexpr bool version_one(const std::uint8_t* h) {
    return (h[2] & 0xFC) == 0x04;
}

// Stdout is flushed first so that output already written appears before the message; the process
// then aborts rather than build a frame it cannot describe.
[[noreturn]] void payload_too_long(std::size_t n) {
    std::fflush(stdout);
    std::fprintf(stderr, "DUML payload of %zu bytes is too long\n", n);
    std::abort();
}

}  // namespace

std::string_view to_string(DecodeError e) {
    switch (e) {
        case DecodeError::TooShort:
            return "TooShort";
        case DecodeError::BadStart:
            return "BadStart";
        case DecodeError::BadHeaderCheck:
            return "BadHeaderCheck";
        case DecodeError::BadVersion:
            return "BadVersion";
        case DecodeError::BadLength:
            return "BadLength";
        case DecodeError::BadFrameCheck:
            return "BadFrameCheck";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

std::vector<std::uint8_t> Frame::encode() const {
    const std::size_t n = payload.size();
    if (n > duml::kMaxPayload) payload_too_long(n);
    const std::size_t total = n + duml::kOverhead;
    std::vector<std::uint8_t> out(total);
    std::uint8_t* p = out.data();
    // OR-ing 0x0400 puts version 1 into bits 10 to 15; this relies on total fitting in the low ten
    // bits.
    const auto word = static_cast<std::uint16_t>(total | 0x0400);
    p[0] = duml::kStart;
    p[1] = static_cast<std::uint8_t>(word & 0xFF);
    p[2] = static_cast<std::uint8_t>(word >> 8);
    // The header check covers bytes 0 to 2, so it must come after the length word is written.
    p[3] = duml::header_check({p, 3});
    p[4] = sender;
    p[5] = receiver;
    p[6] = static_cast<std::uint8_t>(seq & 0xFF);
    p[7] = static_cast<std::uint8_t>(seq >> 8);
    p[8] = flags;
    p[9] = cmd_set;
    p[10] = cmd_id;
    // An empty payload skips the copy, since its data pointer need not be valid.
    if (n != 0) std::memcpy(p + kPayloadOffset, payload.data(), n);
    // The frame check covers every byte except its own two.
    const std::uint16_t check = duml::frame_check({p, total - 2});
    p[total - 2] = static_cast<std::uint8_t>(check & 0xFF);
    p[total - 1] = static_cast<std::uint8_t>(check >> 8);
    return out;
}

expected<Frame, DecodeError> Frame::decode(std::span<const std::uint8_t> bytes) {
    const std::size_t len = bytes.size();
    if (len < kHeaderSize) return unexpected(DecodeError::TooShort);
    const std::uint8_t* p = bytes.data();
    if (p[0] != duml::kStart) return unexpected(DecodeError::BadStart);
    if (duml::header_check({p, 3}) != p[3]) return unexpected(DecodeError::BadHeaderCheck);
    if (!version_one(p)) return unexpected(DecodeError::BadVersion);
    const std::size_t total = declared_length(p);
    // The check against kOverhead keeps total - 2 at or past the payload offset, so the reads
    // below stay in range and the payload range is never negative.
    if (total != len || total < duml::kOverhead) return unexpected(DecodeError::BadLength);
    const std::uint16_t stored = static_cast<std::uint16_t>(p[total - 2] | (p[total - 1] << 8));
    if (duml::frame_check({p, total - 2}) != stored) return unexpected(DecodeError::BadFrameCheck);

    Frame f;
    f.sender = p[4];
    f.receiver = p[5];
    f.seq = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
    f.flags = p[8];
    f.cmd_set = p[9];
    f.cmd_id = p[10];
    // The payload is whatever lies between byte 11 and the frame check, and may be empty.
    f.payload.assign(p + kPayloadOffset, p + total - 2);
    return f;
}

std::string Frame::command() const {
    // The bytes are widened to unsigned so fmt prints numbers, not characters; for example,
    // cmd_set 0x04 and cmd_id 0x01 give "04/01".
    return fmt::format("{:02x}/{:02x}", unsigned{cmd_set}, unsigned{cmd_id});
}

std::string Frame::text() const {
    return fmt::format("{:02x}->{:02x} seq {:5} flags {:02x} cmd {:02x}/{:02x} [{}]",
                       unsigned{sender}, unsigned{receiver}, unsigned{seq}, unsigned{flags},
                       unsigned{cmd_set}, unsigned{cmd_id}, duml::hex(payload));
}

std::vector<Frame> StreamDecoder::push(std::span<const std::uint8_t> chunk) {
    std::vector<Frame> frames;
    // An empty chunk leaves the buffer untouched.
    if (chunk.empty()) return frames;

    // With nothing buffered the chunk is read where it lies and only its tail is kept, so the
    // common case copies no byte that ends up in a frame twice.
    const bool direct = buffer_.empty();
    if (!direct) buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    const std::uint8_t* data = direct ? chunk.data() : buffer_.data();
    const std::size_t len = direct ? chunk.size() : buffer_.size();

    std::size_t pos = 0;
    std::size_t keep = len;  // index of the first byte kept; len keeps nothing
    while (pos < len) {
        const auto* hit =
            static_cast<const std::uint8_t*>(std::memchr(data + pos, duml::kStart, len - pos));
        if (hit == nullptr) break;
        const auto s = static_cast<std::size_t>(hit - data);
        // Fewer than four bytes from this start byte: the header cannot be judged yet, so
        // everything from s onward is kept.
        if (len - s < kHeaderSize) {
            keep = s;
            break;
        }
        const std::size_t total = declared_length(hit);
        // A start byte with an implausible header is treated as noise, and the search resumes one
        // byte later.
        if (total < duml::kOverhead || !version_one(hit) ||
            duml::header_check({hit, 3}) != hit[3]) {
            pos = s + 1;
            continue;
        }
        if (len - s < total) {
            keep = s;  // a plausible header: wait for the rest of its frame
            break;
        }
        // Decode also verifies the frame check, which the header scan above cannot.
        auto frame = Frame::decode({hit, total});
        if (frame) {
            frames.push_back(std::move(*frame));
            pos = s + total;
        } else {
            pos = s + 1;  // only the start byte goes; a frame inside the candidate is still found
        }
    }

    // Example: a 30-byte chunk with a valid 20-byte frame at 0 and a header declaring 20 bytes at
    // 25 yields the frame, then keep = 25, so 5 bytes are buffered; with no start byte found, keep
    // stays len and nothing is kept.
    if (direct) {
        buffer_.assign(data + keep, data + len);
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    return frames;
}

namespace duml {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Returning early keeps pop_back below from running on an empty string.
    if (bytes.empty()) return out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
        out.push_back(' ');
    }
    // This drops the trailing space, so {0x0a, 0xff} gives "0a ff".
    out.pop_back();
    return out;
}

std::string tx_line(const Frame& frame, std::span<const std::uint8_t> encoded) {
    return fmt::format("tx {}  | {}", frame.text(), hex(encoded));
}

std::string rx_line(const Frame& frame) {
    return "rx " + frame.text();
}

}  // namespace duml
}  // namespace zarvo
