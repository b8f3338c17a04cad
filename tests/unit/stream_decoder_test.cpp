/*
 * Tests StreamDecoder, which takes bytes in chunks of any size and returns the whole frames found
 * in them, keeping the unfinished tail between pushes. Frames from three helpers are encoded, then
 * cut, mixed with garbage, corrupted or nested, and each test compares what push returns with the
 * frames put in. After every call, the fixture's push wrapper checks two rules: the buffer never
 * exceeds kMaxBuffered, and a non-empty buffer starts with the 0x55 start byte. A random stream
 * test checks that any chunking gives the same frames as one push.
 */
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/duml.hpp"

namespace {

using zarvo::Frame;
using zarvo::StreamDecoder;
using Bytes = std::vector<std::uint8_t>;
namespace duml = zarvo::duml;

// Joins the parts in order into one byte run, so a test can build a stream from frames and garbage
// in a single expression.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Frame push_frame(std::uint16_t seq) {
    return {.sender = 0x04,
            .receiver = 0x02,
            .seq = seq,
            .cmd_set = 0x04,
            .cmd_id = 0x05,
            .payload = {0x0A, 0x00, 0xF6, 0xFF, 0x84, 0x03}};
}
// Differs from push_frame in flags, cmd_id and a one-byte payload, so the equality checks would
// catch the two being mixed up.
Frame ack_frame(std::uint16_t seq) {
    return {.sender = 0x04,
            .receiver = 0x02,
            .seq = seq,
            .flags = 0x80,
            .cmd_set = 0x04,
            .cmd_id = 0x14,
            .payload = {0x00}};
}
// The 20-byte stop frame; its only 0x55 is its start byte.
Frame stop_frame(std::uint16_t seq) {
    return {.sender = 0x02,
            .receiver = 0x04,
            .seq = seq,
            .cmd_set = 0x04,
            .cmd_id = 0x0C,
            .payload = Bytes(7, 0x00)};
}

class StreamDecoderTest : public ::testing::Test {
  protected:
    // Every push through the fixture checks the decoder's rules: the buffer stays within
    // kMaxBuffered, and anything kept begins with 0x55, so bytes before a start byte are never
    // held.
    std::vector<Frame> push(const Bytes& chunk) {
        auto frames = decoder.push(chunk);
        EXPECT_LE(decoder.buffered().size(), StreamDecoder::kMaxBuffered);
        if (!decoder.buffered().empty()) {
            EXPECT_EQ(decoder.buffered()[0], 0x55);
        }
        return frames;
    }
    // Copies the buffered span into a vector so it can be compared with EXPECT_EQ against Bytes.
    Bytes buffered() const { return Bytes(decoder.buffered().begin(), decoder.buffered().end()); }

    StreamDecoder decoder;
};

TEST_F(StreamDecoderTest, FrameSplitAtEveryByteBoundary) {
    for (const Frame& f : {push_frame(300), ack_frame(65535), stop_frame(0x1234)}) {
        const Bytes wire = f.encode();
        // For cut 0 the head is empty and nothing is buffered. For any other cut the head starts
        // with 0x55 and is too short to be a frame, so it must be kept byte for byte, and the tail
        // then completes exactly one frame.
        for (std::size_t cut = 0; cut < wire.size(); ++cut) {
            StreamDecoder d;
            const Bytes head(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
            const Bytes tail(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end());
            EXPECT_TRUE(d.push(head).empty()) << "cut " << cut;
            EXPECT_EQ(Bytes(d.buffered().begin(), d.buffered().end()), head) << "cut " << cut;
            auto frames = d.push(tail);
            ASSERT_EQ(frames.size(), 1u) << "cut " << cut;
            EXPECT_EQ(frames[0], f) << "cut " << cut;
            EXPECT_TRUE(d.buffered().empty()) << "cut " << cut;
        }
    }
}

TEST_F(StreamDecoderTest, SeveralFramesAndGarbageInOneChunk) {
    // 0x54 and 0x56 lie next to the start byte's value but are not it, so the garbage must not
    // start a candidate; the trailing 0x01 likewise leaves the buffer empty.
    const Bytes garbage{0x00, 0x13, 0xFF, 0x54, 0x56};
    auto frames = push(cat({garbage,
                            push_frame(1).encode(),
                            ack_frame(2).encode(),
                            garbage,
                            garbage,
                            stop_frame(3).encode(),
                            {0x01}}));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], push_frame(1));
    EXPECT_EQ(frames[1], ack_frame(2));
    EXPECT_EQ(frames[2], stop_frame(3));
    EXPECT_TRUE(buffered().empty());
}

TEST_F(StreamDecoderTest, ChunkWithoutStartByteLeavesNothing) {
    EXPECT_TRUE(push({0x00, 0x01, 0x02, 0xAA, 0xFF}).empty());
    EXPECT_TRUE(buffered().empty());
}

TEST_F(StreamDecoderTest, StartByteNearTheEndIsKept) {
    // Each tail is a growing header prefix: 0x55 alone, then 0x14 (20, the stop frame's length),
    // then 0x04 as in the accepted headers below. Too short to judge, it must be kept while the
    // 0x01, 0x02 before it are dropped.
    const Bytes tails[] = {{0x55}, {0x55, 0x14}, {0x55, 0x14, 0x04}};
    for (const auto& tail : tails) {
        StreamDecoder d;
        EXPECT_TRUE(d.push(cat({{0x01, 0x02}, tail})).empty());
        EXPECT_EQ(Bytes(d.buffered().begin(), d.buffered().end()), tail);
    }
}

TEST_F(StreamDecoderTest, EmptyChunkChangesNothing) {
    const Bytes wire = push_frame(5).encode();
    // Nine bytes are more than a header but less than the frame, so the decoder is waiting
    // mid-frame when the empty chunk arrives.
    const Bytes head(wire.begin(), wire.begin() + 9);
    push(head);
    EXPECT_TRUE(push({}).empty());
    EXPECT_EQ(buffered(), head);
}

// A header that passes every header test but whose frame is not there delays the frames behind
// it until its declared length has arrived; they are returned then, not lost.
TEST_F(StreamDecoderTest, PlausibleHeaderDelaysButDoesNotLoseFrames) {
    const Bytes header{0x55, 0xFF, 0x07, 0xD9};  // declares 1023 bytes
    ASSERT_EQ(duml::header_check(std::span(header).first(3)), 0xD9);
    const Frame f = stop_frame(0x1234);
    EXPECT_TRUE(push(cat({header, f.encode()})).empty());
    // The 4 header bytes plus the 20-byte stop frame are all kept, since the declared 1023 bytes
    // have not all arrived.
    EXPECT_EQ(buffered().size(), 24u);
    for (int i = 0; i < 998; ++i) ASSERT_TRUE(push({0x00}).empty()) << i;
    // 24 + 998 = 1022 bytes, the most the buffer may hold, still one short of the declared length.
    EXPECT_EQ(buffered().size(), StreamDecoder::kMaxBuffered);
    auto frames = push({0x00});  // the 999th byte completes the declared 1023
    // With 1023 bytes the candidate is judged and rejected. The scan resumes after its start byte,
    // finds the stop frame at offset 4, and drops the 999 zeros, which hold no 0x55.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], f);
    EXPECT_TRUE(buffered().empty());
}

TEST_F(StreamDecoderTest, ImplausibleHeadersAreRejectedWithoutWaiting) {
    // Appends the header_check of the three bytes, so only the field under test makes the header
    // implausible.
    auto with_check = [](Bytes h) {
        h.push_back(duml::header_check(h));
        return h;
    };
    struct Case {
        const char* name;
        Bytes header;
    };
    // Length 12 is less than the 13 bytes the 20-byte stop frame spends beyond its 7 payload
    // bytes.
    const Case cases[] = {
        {"version 0", with_check({0x55, 0x14, 0x00})},
        {"version 2", with_check({0x55, 0x14, 0x08})},
        {"length 12", with_check({0x55, 0x0C, 0x04})},
        {"length 0", with_check({0x55, 0x00, 0x04})},
        {"bad header check", {0x55, 0x14, 0x04, 0x6C}},
    };
    for (const auto& c : cases) {
        StreamDecoder d;
        // A rejected header is dropped at once rather than kept to wait for more bytes.
        EXPECT_TRUE(d.push(c.header).empty()) << c.name;
        EXPECT_TRUE(d.buffered().empty()) << c.name;
        // The same header in front of a frame must not swallow it; the decoder moves past the bad
        // start byte and finds the ack.
        auto frames = d.push(cat({c.header, ack_frame(8).encode()}));
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0], ack_frame(8)) << c.name;
    }
}

TEST_F(StreamDecoderTest, StrayStartByteRightBeforeAFrame) {
    // The stray 0x55 and the frame's first bytes are read as a header first; that candidate fails,
    // and the real frame one byte on is still found.
    auto frames = push(cat({{0x55}, push_frame(4).encode()}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], push_frame(4));
}

TEST_F(StreamDecoderTest, CorruptFrameIsDroppedAndTheNextOneReturned) {
    Bytes bad = push_frame(1).encode();
    // Byte 12 lies past the 4-byte header, so the header still passes and the damage shows only
    // when the whole frame is checked.
    bad[12] ^= 0x10;
    auto frames = push(cat({bad, ack_frame(2).encode()}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ack_frame(2));
    EXPECT_TRUE(buffered().empty());
}

// A frame carried inside another frame's payload is found only when the outer frame is rejected.
TEST_F(StreamDecoderTest, FrameInsideARejectedCandidateIsStillFound) {
    const Frame inner = ack_frame(77);
    Frame outer = push_frame(76);
    outer.payload = inner.encode();
    const Bytes wire = outer.encode();

    // Once accepted whole, the outer frame consumes its payload, so the inner frame is not
    // reported a second time.
    auto whole = push(wire);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], outer);

    Bytes corrupt = wire;
    // Breaking the last byte makes the outer candidate fail; rescanning after its start byte
    // reaches the inner frame in the payload.
    corrupt.back() ^= 0xFF;
    auto rescued = push(corrupt);
    ASSERT_EQ(rescued.size(), 1u);
    EXPECT_EQ(rescued[0], inner);
    EXPECT_TRUE(buffered().empty());
}

// A long stream of frames, garbage (start bytes included) and damaged frames, cut into chunks
// of random sizes: every intact frame comes out once, in order, whatever the cuts, and the
// decoder's buffer is always the unconsumed tail of the stream.
TEST(StreamDecoderStream, RandomCutsGiveTheSameFramesAsOnePush) {
    // A fixed seed keeps the stream, and so any failure, the same from run to run.
    std::mt19937 rng(20240611);
    Bytes stream;
    std::vector<Frame> sent;
    for (int i = 0; i < 2000; ++i) {
        const auto seq = static_cast<std::uint16_t>(rng());
        // Of five outcomes, two give a push frame, one an ack, one a damaged stop frame and one
        // garbage; only the first three are expected back.
        switch (rng() % 5) {
            case 0:
            case 1:
                sent.push_back(push_frame(seq));
                break;
            case 2:
                sent.push_back(ack_frame(seq));
                break;
            case 3: {
                Bytes bad = stop_frame(seq).encode();
                // Flips one bit at an index from 4 to the end, so the header stays valid and the
                // decoder waits for the whole frame before rejecting it.
                bad[4 + rng() % (bad.size() - 4)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                stream.insert(stream.end(), bad.begin(), bad.end());
                continue;
            }
            default: {
                const std::size_t n = rng() % 12;
                for (std::size_t k = 0; k < n; ++k)
                    stream.push_back(rng() % 4 == 0 ? 0x55 : static_cast<std::uint8_t>(rng()));
                continue;
            }
        }
        const Bytes w = sent.back().encode();
        stream.insert(stream.end(), w.begin(), w.end());
    }
    stream.insert(stream.end(), duml::kMaxFrame, 0x00);  // lets every waiting candidate finish

    StreamDecoder whole;
    const auto expected = whole.push(stream);
    EXPECT_TRUE(whole.buffered().empty());
    // Random garbage may fake a start byte, but never a whole frame with both checks right.
    EXPECT_EQ(expected, sent);

    for (std::size_t max_chunk : {1u, 3u, 20u, 64u, 700u}) {
        StreamDecoder d;
        std::vector<Frame> got;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            // The rng continues from where building the stream left it. Chunk sizes run from 1 to
            // max_chunk, shortened at the stream's end.
            const std::size_t n = std::min<std::size_t>(1 + rng() % max_chunk, stream.size() - pos);
            for (auto& f : d.push(std::span(stream).subspan(pos, n))) got.push_back(std::move(f));
            pos += n;
            const auto buf = d.buffered();
            ASSERT_LE(buf.size(), StreamDecoder::kMaxBuffered);
            // The buffer must equal the last buf.size() bytes pushed, so the decoder never drops
            // or alters bytes it still needs.
            ASSERT_TRUE(std::equal(buf.begin(), buf.end(), stream.begin() + pos - buf.size()))
                << "the buffer is the tail of what was pushed";
        }
        EXPECT_EQ(got, expected) << "chunks up to " << max_chunk;
    }
}

}  // namespace
