/*
 * Checks the DUML frame codec against fixed wire bytes: the two checksum tables and functions,
 * encode and decode of whole frames, the order in which decode reports its errors, and the text
 * and trace-line forms used for logging. On the wire a frame is a four-byte header (start byte
 * 0x55, a little-endian length word, a header check), then sender, receiver, little-endian seq,
 * flags, command set and command id, the payload, and a two-byte frame check. kStop's seven-byte
 * payload therefore gives 11 + 7 + 2 = 20 bytes. kStop and kStopWire are shared by several tests
 * as the reference pair.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/duml.hpp"

namespace {

using zarvo::DecodeError;
using zarvo::Frame;
using Bytes = std::vector<std::uint8_t>;
namespace duml = zarvo::duml;

// Copies the characters as bytes with no terminator, so "123456789" gives exactly nine bytes.
Bytes ascii(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The stop command with seq 0x1234, as it goes on the wire.
const Frame kStop{.sender = 0x02,
                  .receiver = 0x04,
                  .seq = 0x1234,
                  .flags = 0x00,
                  .cmd_set = 0x04,
                  .cmd_id = 0x0C,
                  .payload = Bytes(7, 0x00)};
// Traced: 0x14 is the length 20, seq 0x1234 goes low byte first as 34 12, and the last two bytes
// are the frame check, low byte first.
const Bytes kStopWire{0x55, 0x14, 0x04, 0x6D, 0x02, 0x04, 0x34, 0x12, 0x00, 0x04,
                      0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3D, 0x44};

// Spot-checks the first and last eight entries of each lookup table; the loop index goes into each
// failure message so a wrong entry can be located.
TEST(Checksums, TablesMatchTheirPublishedRows) {
    const std::uint8_t t8_low[] = {0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83};
    const std::uint8_t t8_high[] = {0xB6, 0xE8, 0x0A, 0x54, 0xD7, 0x89, 0x6B, 0x35};
    const std::uint16_t t16_low[] = {0x0000, 0x1189, 0x2312, 0x329B,
                                     0x4624, 0x57AD, 0x6536, 0x74BF};
    const std::uint16_t t16_high[] = {0x7BC7, 0x6A4E, 0x58D5, 0x495C,
                                      0x3DE3, 0x2C6A, 0x1EF1, 0x0F78};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(duml::kHeaderCheckTable[i], t8_low[i]) << i;
        EXPECT_EQ(duml::kHeaderCheckTable[0xF8 + i], t8_high[i]) << i;
        EXPECT_EQ(duml::kFrameCheckTable[i], t16_low[i]) << i;
        EXPECT_EQ(duml::kFrameCheckTable[0xF8 + i], t16_high[i]) << i;
    }
    // The empty-input value 0x77 (see the static_assert below) XOR the start byte 0x55 is 0x22,
    // the index of this entry.
    EXPECT_EQ(duml::kHeaderCheckTable[0x22], 0x9F);
    // Every header starts with 0x55, so the register after it is always the same.
    EXPECT_EQ(duml::header_check(Bytes{0x55}), 0x9F);
}

// Runs both checks over the nine ASCII digits, first with their default starting values and then
// with an explicit zero start, so the second argument is shown to replace the default.
TEST(Checksums, CheckValuesOverTheNineDigits) {
    const Bytes digits = ascii("123456789");
    EXPECT_EQ(duml::header_check(digits), 0xFB);
    EXPECT_EQ(duml::frame_check(digits), 0x7109);
    EXPECT_EQ(duml::header_check(digits, 0x00), 0xA1);
    EXPECT_EQ(duml::frame_check(digits, 0x0000), 0x2189);
    // header_check works in a constant expression, and over no bytes it gives 0x77.
    static_assert(duml::header_check(std::span<const std::uint8_t>{}) == 0x77,
                  "the header check is a compile-time constant function");
}

// One frame and its exact expected wire bytes, named for failure messages.
struct WorkedFrame {
    const char* name;
    Frame frame;
    Bytes wire;
};

// Encodes each frame and compares it with its wire form, then decodes the wire form back, so both
// directions are pinned to the same bytes.
TEST(FrameCodec, WorkedFramesByteForByte) {
    const WorkedFrame cases[] = {
        {"stop", kStop, kStopWire},
        {"heartbeat",
         {0x02, 0xE5, 1, 0x80, 0x00, 0x0E, {0x00}},
         {0x55, 0x0E, 0x04, 0x66, 0x02, 0xE5, 0x01, 0x00, 0x80, 0x00, 0x0E, 0x00, 0x85, 0x3B}},
        {"empty payload",
         {0x04, 0x02, 7, 0x80, 0x04, 0x14, {}},
         {0x55, 0x0D, 0x04, 0x33, 0x04, 0x02, 0x07, 0x00, 0x80, 0x04, 0x14, 0x37, 0xAE}},
        {"absolute move",
         {0x02, 0x04, 0x0102, 0x40, 0x04, 0x14, {0x84, 0x03, 0x00, 0x00, 0xD4, 0xFE, 0x05, 0x14}},
         {0x55, 0x15, 0x04, 0xA9, 0x02, 0x04, 0x02, 0x01, 0x40, 0x04, 0x14,
          0x84, 0x03, 0x00, 0x00, 0xD4, 0xFE, 0x05, 0x14, 0xB7, 0xEE}},
    };
    for (const auto& c : cases) {
        const Bytes encoded = c.frame.encode();
        EXPECT_EQ(encoded, c.wire) << c.name;
        // encode must reserve the full size once; a capacity above the size would mean
        // over-reserving or growth by reallocation.
        EXPECT_EQ(encoded.capacity(), c.wire.size()) << c.name << ": one exact-size allocation";
        // decode returns either a Frame or a DecodeError.
        auto decoded = Frame::decode(c.wire);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        EXPECT_EQ(*decoded, c.frame) << c.name;
    }
}

// Covers both ends of the payload size: 0 bytes gives the 13-byte smallest frame, and 1010 bytes
// gives 1023 bytes, the largest frame encode accepts.
TEST(FrameCodec, EmptyAndLargestPayloads) {
    // Only seq is set; every other field keeps its default and the payload is empty.
    const Frame empty{.seq = 9};
    const Bytes e = empty.encode();
    ASSERT_EQ(e.size(), 13u);
    // Length word, low byte first: 0x040D, whose low byte 0x0D is the 13-byte total. The 0x04 in
    // byte 2 is the version value decode accepts, unlike the 0x00 and 0x08 used in the version
    // cases below.
    EXPECT_EQ(e[1] | (e[2] << 8), 0x040D);
    auto back = Frame::decode(e);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->payload.empty());

    Frame largest{.seq = 3, .payload = Bytes(1010)};
    for (std::size_t i = 0; i < largest.payload.size(); ++i)
        largest.payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes l = largest.encode();
    ASSERT_EQ(l.size(), 1023u);
    // 0x07FF is 0x03FF (1023) plus the same 0x0400 carried by every other frame; 0xD9 is the
    // header check over these three bytes.
    EXPECT_EQ(Bytes(l.begin(), l.begin() + 4), (Bytes{0x55, 0xFF, 0x07, 0xD9}));
    auto big = Frame::decode(l);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(*big, largest);
}

// encode ends the program, with this message, for a payload one byte above the 1010-byte maximum;
// EXPECT_DEATH runs it in a child process.
TEST(FrameCodecDeathTest, OverLongPayloadStopsTheProgram) {
    const Frame too_long{.payload = Bytes(1011)};
    EXPECT_DEATH((void)too_long.encode(), "DUML payload of 1011 bytes is too long");
}

// Runs all 65536 sequence numbers with payload lengths cycling from 0 to 8 and a fill byte taken
// from seq, so every seq value passes through encode and decode at several lengths.
TEST(FrameCodec, RoundTripForEverySeq) {
    Frame f{.sender = 0x04, .receiver = 0x02, .flags = 0x80, .cmd_set = 0x04, .cmd_id = 0x05};
    for (unsigned seq = 0; seq <= 0xFFFF; ++seq) {
        f.seq = static_cast<std::uint16_t>(seq);
        f.payload.assign(seq % 9, static_cast<std::uint8_t>(seq >> 3));
        auto back = Frame::decode(f.encode());
        ASSERT_TRUE(back.has_value()) << seq;
        ASSERT_EQ(*back, f) << seq;
    }
}

// A header (bytes 0-3) with a correct header check over the given bytes 1 and 2.
Bytes header(std::uint8_t b1, std::uint8_t b2) {
    // Byte 3 is a placeholder until the check over bytes 0 to 2 is written into it.
    Bytes h{0x55, b1, b2, 0};
    h[3] = duml::header_check(std::span(h).first(3));
    return h;
}

// Appends the frame check over every byte given, low byte first, in the same order as the last two
// bytes of kStopWire.
Bytes with_frame_check(Bytes b) {
    const std::uint16_t c = duml::frame_check(b);
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    return b;
}

// Each case trips the first failing check that decode reaches, and together the cases fix the
// order. Fewer than four bytes is TooShort even without a start byte; after that come start byte,
// header check, version, length, and the frame check last.
TEST(FrameCodec, DecodeErrorsInTheirTestOrder) {
    Bytes with_extra = kStopWire;
    with_extra.push_back(0x00);
    Bytes declares_12 = header(0x0C, 0x04);
    // A declared and actual length of 12 is still BadLength, one byte below the 13-byte smallest
    // frame.
    declares_12.resize(12);
    Bytes version0 = header(0x14, 0x00);
    // Later checks would fail as well, so this case shows the version is tested before length and
    // frame check.
    version0.resize(20);
    Bytes version2 = header(0x14, 0x08);
    version2.resize(20);
    // Wrong version and wrong length at once: the version is tested first.
    Bytes version2_short = header(0x14, 0x08);
    Bytes bad_check = kStopWire;
    // Flipping bit 0 of the frame check's high byte leaves the header and length intact.
    bad_check.back() ^= 0x01;
    Bytes bad_start = kStopWire;
    bad_start[0] = 0x54;
    Bytes bad_header = kStopWire;
    // Flips the top bit of the header check byte.
    bad_header[3] ^= 0x80;
    // A frame check that is right for the bytes, but the length word says 13 for 20 bytes.
    Bytes wrong_length = header(0x0D, 0x04);
    // 18 bytes plus the two appended check bytes make 20 bytes against a declared 13.
    wrong_length.resize(18);
    wrong_length = with_frame_check(wrong_length);

    struct Case {
        const char* name;
        Bytes bytes;
        DecodeError error;
    };
    const Case cases[] = {
        {"nothing", {}, DecodeError::TooShort},
        {"three bytes of a good header", {0x55, 0x0D, 0x04}, DecodeError::TooShort},
        {"three bytes without a start", {0x00, 0x00, 0x00}, DecodeError::TooShort},
        {"bad start byte", bad_start, DecodeError::BadStart},
        {"bad start before a bad length", {0x00, 0x01, 0x02, 0x03}, DecodeError::BadStart},
        {"bad header check", bad_header, DecodeError::BadHeaderCheck},
        {"version 0", version0, DecodeError::BadVersion},
        {"version 2", version2, DecodeError::BadVersion},
        {"version 2 and too few bytes", version2_short, DecodeError::BadVersion},
        {"12 bytes declaring 12", declares_12, DecodeError::BadLength},
        {"a valid frame and one more byte", with_extra, DecodeError::BadLength},
        {"a valid frame short of its last byte", Bytes(kStopWire.begin(), kStopWire.end() - 1),
         DecodeError::BadLength},
        {"a header alone", header(0x14, 0x04), DecodeError::BadLength},
        {"length word disagrees with the bytes", wrong_length, DecodeError::BadLength},
        {"bad frame check", bad_check, DecodeError::BadFrameCheck},
    };
    for (const auto& c : cases) {
        auto r = Frame::decode(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        // The actual error's text is printed when a case fails.
        EXPECT_EQ(r.error(), c.error) << c.name << ": got " << zarvo::to_string(r.error());
    }
}

// Flips each of the eight bits of every byte in turn. A change in byte 0 must give BadStart; a
// change in bytes 1 to 3, the length word included, must give BadHeaderCheck before any length
// test; a change anywhere after must give BadFrameCheck.
TEST(FrameCodec, EverySingleBitChangeIsCaughtByTheRightCheck) {
    const Frame frames[] = {
        kStop,
        {0x02, 0x04, 0x0102, 0x40, 0x04, 0x14, {0x84, 0x03, 0x00, 0x00, 0xD4, 0xFE, 0x05, 0x14}},
        {0x04, 0x02, 7, 0x80, 0x04, 0x14, {}},
    };
    for (const auto& f : frames) {
        const Bytes wire = f.encode();
        for (std::size_t i = 0; i < wire.size(); ++i) {
            const DecodeError expected = i == 0  ? DecodeError::BadStart
                                         : i < 4 ? DecodeError::BadHeaderCheck
                                                 : DecodeError::BadFrameCheck;
            for (int bit = 0; bit < 8; ++bit) {
                Bytes changed = wire;
                changed[i] ^= static_cast<std::uint8_t>(1u << bit);
                auto r = Frame::decode(changed);
                ASSERT_FALSE(r.has_value()) << "byte " << i << " bit " << bit;
                EXPECT_EQ(r.error(), expected) << "byte " << i << " bit " << bit;
            }
        }
    }
}

TEST(Hex, LowercasePairsSeparatedBySingleSpaces) {
    // An empty input gives an empty string, and there is no trailing space after the last pair.
    EXPECT_EQ(duml::hex(Bytes{}), "");
    EXPECT_EQ(duml::hex(Bytes{0x0A}), "0a");
    EXPECT_EQ(duml::hex(Bytes{0x55, 0x0D, 0x04}), "55 0d 04");
    EXPECT_EQ(duml::hex(Bytes{0xFF, 0x00, 0xAB}), "ff 00 ab");
}

// text prints the seq in decimal, right-aligned in five columns (0x1234 is 4660), and every other
// field and the payload as lowercase hex. rx_line prefixes "rx "; tx_line adds two spaces, a bar
// and the hex of the wire bytes.
TEST(FrameText, TextFormAndTraceLines) {
    struct Case {
        Frame frame;
        const char* text;
    };
    const Case cases[] = {
        {kStop, "02->04 seq  4660 flags 00 cmd 04/0c [00 00 00 00 00 00 00]"},
        {{0x04, 0x02, 7, 0x80, 0x04, 0x14, {}}, "04->02 seq     7 flags 80 cmd 04/14 []"},
        {{0xAB, 0xE5, 65535, 0xC0, 0x00, 0x0E, {0x0A}}, "ab->e5 seq 65535 flags c0 cmd 00/0e [0a]"},
        {{0x04, 0x02, 0, 0x00, 0x04, 0x05, {0x0A, 0x00, 0xF6, 0xFF, 0x84, 0x03}},
         "04->02 seq     0 flags 00 cmd 04/05 [0a 00 f6 ff 84 03]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.text(), c.text);
        EXPECT_EQ(duml::rx_line(c.frame), std::string("rx ") + c.text);
    }
    EXPECT_EQ(duml::tx_line(kStop, kStop.encode()),
              "tx 02->04 seq  4660 flags 00 cmd 04/0c [00 00 00 00 00 00 00]  | "
              "55 14 04 6d 02 04 34 12 00 04 0c 00 00 00 00 00 00 00 3d 44");
    // command gives the set and id as lowercase hex joined by a slash.
    EXPECT_EQ(kStop.command(), "04/0c");
}

}  // namespace
