// StreamDecoder::push over arbitrary byte streams cut into chunks chosen by the input.
//
// Input: byte 0 sets the largest chunk, bytes 1-4 seed the chunk sizes, bytes 5-12 describe
// one valid frame; the rest is the stream. Properties checked:
// - after every push the decoder's state is what a plain reading of everything pushed so
//   far gives (same frames in the same order, the same unconsumed tail), whatever the cuts;
// - every byte pushed is in exactly one returned frame, discarded, or still buffered: the frames
//   are where that reading found them, in order and without overlap, before the buffered tail;
// - the buffer never holds more than 1022 bytes and is empty or begins with 0x55;
// - the valid frame, placed after the stream and followed by enough bytes, is returned, unless
//   a frame that the stream itself completed already covers its start.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "zarvo/duml.hpp"

namespace {

using zarvo::Frame;
using zarvo::StreamDecoder;
using Bytes = std::vector<std::uint8_t>;

struct FrameSpan {
    std::size_t offset;
    std::size_t length;
};

struct StreamReading {
    std::vector<FrameSpan> frames;
    std::size_t kept;  // offset of the unconsumed tail
};

// The stream read step by step as the format describes it, with the offsets of the frames
// found; written apart from the decoder so that the two can be compared. The reading stops
// only where it needs more bytes, so it can go on from `kept` when more have arrived.
void read_on(std::span<const std::uint8_t> s, StreamReading& r) {
    std::size_t pos = r.kept;
    r.kept = s.size();
    for (;;) {
        while (pos < s.size() && s[pos] != 0x55) ++pos;
        if (pos == s.size()) return;
        const std::size_t start = pos;
        const std::size_t avail = s.size() - start;
        if (avail < 4) {
            r.kept = start;
            return;
        }
        const std::size_t len = s[start + 1] | ((s[start + 2] & 0x03u) << 8);
        const bool plausible = len >= 13 && (s[start + 2] & 0xFC) == 0x04 &&
                               zarvo::duml::header_check(s.subspan(start, 3)) == s[start + 3];
        if (!plausible) {
            pos = start + 1;
            continue;
        }
        if (avail < len) {
            r.kept = start;
            return;
        }
        const unsigned stored = s[start + len - 2] | (s[start + len - 1] << 8);
        if (zarvo::duml::frame_check(s.subspan(start, len - 2)) == stored) {
            r.frames.push_back({start, len});
            pos = start + len;
        } else {
            pos = start + 1;
        }
    }
}

StreamReading read_whole(std::span<const std::uint8_t> s) {
    StreamReading r{{}, 0};
    read_on(s, r);
    return r;
}

struct Chunker {
    std::uint32_t state;
    std::size_t max_chunk;
    std::size_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return 1 + state % max_chunk;
    }
};

// Pushes `stream` in chunks and checks the decoder against the one-go reading after every push.
// Returns the reading of the whole stream.
StreamReading push_in_chunks(std::span<const std::uint8_t> stream, Chunker& chunker) {
    StreamDecoder decoder;
    std::vector<Frame> got;
    StreamReading expected{{}, 0};
    std::size_t end_of_last = 0;
    std::size_t pushed = 0;
    while (pushed < stream.size()) {
        const std::size_t n = std::min(chunker.next(), stream.size() - pushed);
        for (auto& f : decoder.push(stream.subspan(pushed, n))) got.push_back(std::move(f));
        pushed += n;

        const auto buffered = decoder.buffered();
        FUZZ_REQUIRE(buffered.size() <= StreamDecoder::kMaxBuffered);
        FUZZ_REQUIRE(buffered.empty() || buffered[0] == 0x55);

        const auto so_far = stream.first(pushed);
        const std::size_t checked = expected.frames.size();  // frames compared before
        read_on(so_far, expected);
        FUZZ_REQUIRE(got.size() == expected.frames.size());
        FUZZ_REQUIRE(buffered.size() == pushed - expected.kept);
        FUZZ_REQUIRE(std::equal(buffered.begin(), buffered.end(), so_far.begin() + expected.kept));
        for (std::size_t i = checked; i < got.size(); ++i) {
            const FrameSpan& at = expected.frames[i];
            FUZZ_REQUIRE(at.offset >= end_of_last);
            end_of_last = at.offset + at.length;
            const Bytes wire = got[i].encode();
            FUZZ_REQUIRE(wire.size() == at.length);
            FUZZ_REQUIRE(std::equal(wire.begin(), wire.end(), so_far.begin() + at.offset));
        }
        FUZZ_REQUIRE(end_of_last <= expected.kept);
    }
    // Reading the whole stream at once finds the same frames as reading it on push by push.
    const StreamReading whole = read_whole(stream);
    FUZZ_REQUIRE(whole.kept == expected.kept);
    FUZZ_REQUIRE(whole.frames.size() == expected.frames.size());
    for (std::size_t i = 0; i < whole.frames.size(); ++i)
        FUZZ_REQUIRE(whole.frames[i].offset == expected.frames[i].offset);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kControl = 13;
    std::uint8_t c[kControl] = {};
    std::copy_n(data, std::min(size, kControl), c);
    const std::span<const std::uint8_t> garbage =
        size > kControl ? std::span<const std::uint8_t>(data + kControl, size - kControl)
                        : std::span<const std::uint8_t>();

    const std::uint32_t seed = (c[1] | (c[2] << 8) | (c[3] << 16) | (std::uint32_t{c[4]} << 24));
    Chunker chunker{seed | 1, std::size_t{c[0]} + 1};

    // The stream alone, ending wherever the input ends.
    push_in_chunks(garbage, chunker);

    // The stream, then a valid frame, then enough bytes for every candidate before it to end.
    Frame valid{.sender = c[5],
                .receiver = c[6],
                .seq = static_cast<std::uint16_t>(c[7] | (c[8] << 8)),
                .flags = c[9],
                .cmd_set = c[10],
                .cmd_id = c[11]};
    for (std::size_t i = 0; i < c[12] % 24u; ++i) valid.payload.push_back(c[(5 + i) % kControl]);
    const Bytes wire = valid.encode();
    Bytes stream(garbage.begin(), garbage.end());
    const std::size_t at = stream.size();
    stream.insert(stream.end(), wire.begin(), wire.end());
    stream.insert(stream.end(), zarvo::duml::kMaxFrame, 0x00);

    const StreamReading whole = push_in_chunks(stream, chunker);
    FUZZ_REQUIRE(whole.kept == stream.size());  // nothing left waiting
    const bool returned = std::any_of(whole.frames.begin(), whole.frames.end(), [&](FrameSpan f) {
        return f.offset == at && f.length == wire.size();
    });
    const bool covered = std::any_of(whole.frames.begin(), whole.frames.end(), [&](FrameSpan f) {
        return f.offset < at && at < f.offset + f.length;
    });
    FUZZ_REQUIRE(returned || covered);
    return 0;
}
