/*
 * Tests the VISCA codec against byte dumps written as spaced hex: one message is read into a
 * request or refused, and a datagram is read either raw or behind an 8-byte header that carries a
 * sequence number. Answers are built and wrapped in either form, and signed nibble fields are read
 * and written. A splitter cuts a byte stream into messages at each FF. The helpers `hex` and
 * `text` convert between the dump strings and `Bytes`, so each case reads like the traffic it
 * stands for.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "serve/visca_codec.hpp"

namespace {

namespace visca = vizizaru::serve::visca;
namespace request = visca::request;
using visca::Bytes;
using visca::ErrorCode;
using What = request::Inquiry::What;

// Each whitespace-separated word is read as base-16 and kept as one byte, so "81 09 FF" gives
// three bytes; an empty text gives no bytes, which the refusal cases use as the empty input.
Bytes hex(const std::string& text) {
    std::istringstream in(text);
    Bytes out;
    std::string word;
    while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

// Writes uppercase two-digit hex with single spaces and no trailing space, e.g. {0x90, 0x41} gives
// "90 41", the same shape the expected strings use.
std::string text(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        static const char* digits = "0123456789ABCDEF";
        // The high nibble picks the first digit and the low nibble the second, so 0x5A gives '5'
        // then 'A'.
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Pairs a message as written on the wire with the request it must read as.
struct Known {
    const char* bytes;
    visca::Request expected;
};

// Each case is read three ways: as a bare message, inside a framed datagram that must give the
// same request and sequence, and as a raw datagram.
TEST(ViscaCodec, ReadsEveryKnownMessage) {
    const Known cases[] = {
        {"81 01 06 01 0C 0A 01 01 FF", request::Drive{0x0C, 0x0A, -1, 1}},  // left up
        {"81 01 06 01 18 14 02 02 FF", request::Drive{0x18, 0x14, 1, -1}},  // right down
        {"81 01 06 01 05 00 02 03 FF", request::Drive{0x05, 0x00, 1, 0}},   // idle tilt at 00
        {"81 01 06 01 00 00 03 03 FF", request::Drive{0, 0, 0, 0}},         // stop
        // Keyboards send tilt up to 18h; pan beyond 18h is clamped as well.
        {"81 01 06 01 1F 18 01 03 FF", request::Drive{0x18, 0x14, -1, 0}},
        {"81 01 06 02 18 14 00 00 00 00 00 00 00 00 FF",
         request::Position{false, 0x18, 0x14, 0, 0}},
        {"81 01 06 02 10 10 0D 0E 00 00 02 02 00 00 FF",
         request::Position{false, 0x10, 0x10, -0x2200, 0x2200}},
        {"81 01 06 03 01 01 0F 0F 0F 0F 00 00 00 01 FF", request::Position{true, 1, 1, -1, 1}},
        // Five nibbles of pan, four of tilt.
        {"81 01 06 02 05 05 0F 0F 0F 0F 0E 00 00 01 00 FF",
         request::Position{false, 5, 5, -2, 0x10}},
        {"81 01 06 04 FF", request::Home{}},
        {"81 01 06 05 FF", request::Reset{}},
        {"81 01 06 01 03 10 FF", request::PresetSpeed{0x03, 0x10}},
        {"81 01 04 3F 00 05 FF", request::Memory{request::Memory::Op::reset, 5}},
        {"81 01 04 3F 01 00 FF", request::Memory{request::Memory::Op::set, 0}},
        {"81 01 04 3F 02 FE FF", request::Memory{request::Memory::Op::recall, 0xFE}},
        {"81 01 04 00 02 FF", request::NoEffect{}},
        {"81 01 04 00 03 FF", request::NoEffect{}},
        {"81 01 04 07 00 FF", request::NoEffect{}},
        {"81 01 04 07 02 FF", request::NoEffect{}},
        {"81 01 04 07 37 FF", request::NoEffect{}},
        {"81 01 04 47 01 02 03 04 FF", request::NoEffect{}},
        {"81 01 04 08 00 FF", request::NoEffect{}},
        {"81 01 04 48 00 00 00 00 FF", request::NoEffect{}},
        {"81 01 04 38 02 FF", request::NoEffect{}},
        {"81 01 04 18 01 FF", request::NoEffect{}},
        {"81 01 00 01 FF", request::InterfaceClear{}},
        {"81 21 FF", request::Cancel{1}},
        {"81 22 FF", request::Cancel{2}},
        {"81 09 06 12 FF", request::Inquiry{What::position}},
        {"81 09 06 11 FF", request::Inquiry{What::max_speed}},
        {"81 09 04 00 FF", request::Inquiry{What::power}},
        {"81 09 04 47 FF", request::Inquiry{What::zoom_position}},
        {"81 09 04 48 FF", request::Inquiry{What::focus_position}},
        {"81 09 04 38 FF", request::Inquiry{What::focus_mode}},
        {"81 09 04 39 FF", request::Inquiry{What::exposure_mode}},
        {"81 09 00 02 FF", request::Inquiry{What::version}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes bytes = hex(c.bytes);
        auto got = visca::parse_message(bytes);
        ASSERT_TRUE(got) << "refused";
        EXPECT_EQ(*got, c.expected);
        // The same message behind a header reads the same, and raw on its own too.
        Bytes framed = hex("01 00 00 00 00 00 00 07");
        // Only the low length byte is set; every case here is short enough for one byte, e.g. "81
        // 01 06 04 FF" puts 05 here.
        framed[3] = static_cast<std::uint8_t>(bytes.size());
        framed.insert(framed.end(), bytes.begin(), bytes.end());
        const auto d = visca::parse_datagram(framed);
        EXPECT_EQ(d.form, visca::Form::framed);
        EXPECT_EQ(d.sequence, 7u);
        ASSERT_TRUE(std::holds_alternative<visca::Request>(d.asks));
        EXPECT_EQ(std::get<visca::Request>(d.asks), c.expected);
        // The raw read is checked only for its form and for yielding a request, not for the
        // request's value.
        const auto r = visca::parse_datagram(bytes);
        EXPECT_EQ(r.form, visca::Form::raw);
        ASSERT_TRUE(std::holds_alternative<visca::Request>(r.asks));
    }
}

// Every refusal, whether the message is malformed, addressed elsewhere or simply unknown, is
// reported with the one code `syntax`, so a caller cannot tell these cases apart.
TEST(ViscaCodec, RefusesMalformedAndUnknownMessagesAsSyntaxErrors) {
    const char* cases[] = {
        "",                                              // nothing
        "81 FF",                                         // too short
        "81 01 06 04",                                   // no terminator
        "81 01 06 FF 04 FF",                             // FF inside
        "82 01 06 04 FF",                                // another camera's address
        "88 01 00 01 FF",                                // broadcast
        "81 01 06 01 0C 0A 04 01 FF",                    // no such pan direction
        "81 01 06 01 0C 0A 01 00 FF",                    // no such tilt direction
        "81 01 06 01 0C 0A 01 FF",                       // drive one byte short
        "81 01 06 02 18 14 00 00 00 00 00 00 00 FF",     // position short of a nibble
        "81 01 06 02 18 14 10 00 00 00 00 00 00 00 FF",  // a byte that is not a nibble
        "81 01 06 04 00 FF",                             // home with a byte too many
        "81 01 04 3F 03 01 FF",                          // no such memory operation
        "81 01 04 07 04 FF",                             // no such zoom drive
        "81 01 04 47 01 02 13 04 FF",                    // zoom position not in nibbles
        "81 23 FF",                                      // no socket 3
        "81 20 FF",                                      // no socket 0
        "81 21 00 FF",                                   // cancel with a byte too many
        "81 09 06 12 00 FF",                             // inquiry with a byte too many
        "81 09 7E 7E 00 FF",  // block inquiry: not answered by this camera
        "81 09 7E 7E 05 FF",
        "81 01 7E 01 0A 00 02 FF",                                // a command it does not know
        "81 01 06 02 01 01 00 00 00 00 00 00 00 00 00 00 00 FF",  // beyond 16 bytes
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto got = visca::parse_message(hex(c));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ErrorCode::syntax);
    }
}

// The form follows from the first byte: 01 or 02 starts a header, and anything else is read raw.
// The sequence is taken from the header even when the payload is refused, e.g. sequence 3 on a bad
// length, so an error answer can still carry it. A header shorter than eight bytes leaves the
// sequence at 0.
TEST(ViscaCodec, ReadsTheFramedHeaderAndTellsItsFaults) {
    struct Case {
        const char* bytes;
        visca::Form form;
        std::uint32_t sequence;
        // Names which alternative of `asks` each case must produce; only `syntax` also pins the
        // error code.
        enum { request, reset, control_unknown, not_request, syntax } asks;
    };
    const Case cases[] = {
        {"01 10 00 05 00 00 00 00 81 09 06 12 FF", visca::Form::framed, 0, Case::request},
        {"01 10 00 05 FF FF FF FF 81 09 06 12 FF", visca::Form::framed, 0xFFFFFFFF, Case::request},
        {"01 00 00 05 12 34 56 78 81 01 06 04 FF", visca::Form::framed, 0x12345678, Case::request},
        {"02 00 00 01 00 00 00 09 01", visca::Form::framed, 9, Case::reset},
        {"02 00 00 01 00 00 00 09 02", visca::Form::framed, 9, Case::control_unknown},
        {"02 00 00 02 00 00 00 09 01 01", visca::Form::framed, 9, Case::control_unknown},
        {"01 11 00 03 00 00 00 01 90 41 FF", visca::Form::framed, 1, Case::not_request},
        {"02 01 00 01 00 00 00 01 01", visca::Form::framed, 1, Case::not_request},
        {"90 41 FF", visca::Form::raw, 0, Case::not_request},
        // A length field that is not the rest of the datagram, or out of range.
        {"01 10 00 06 00 00 00 03 81 09 06 12 FF", visca::Form::framed, 3, Case::syntax},
        {"01 10 00 04 00 00 00 03 81 09 06 12 FF", visca::Form::framed, 3, Case::syntax},
        {"01 10 00 00 00 00 00 03", visca::Form::framed, 3, Case::syntax},
        {"01 00 00 11 00 00 00 03 81 01 06 02 01 01 00 00 00 00 00 00 00 00 00 00 FF",
         visca::Form::framed, 3, Case::syntax},
        {"01 10 00 05 00 00", visca::Form::framed, 0, Case::syntax},  // short header
        // A payload type that carries no request here.
        {"01 20 00 05 00 00 00 04 81 09 06 12 FF", visca::Form::framed, 4, Case::syntax},
        // The header's message without its terminator.
        {"01 10 00 04 00 00 00 04 81 09 06 12", visca::Form::framed, 4, Case::syntax},
        {"", visca::Form::raw, 0, Case::syntax},
        {"00 01 02", visca::Form::raw, 0, Case::syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto d = visca::parse_datagram(hex(c.bytes));
        EXPECT_EQ(d.form, c.form);
        EXPECT_EQ(d.sequence, c.sequence);
        switch (c.asks) {
            case Case::request:
                EXPECT_TRUE(std::holds_alternative<visca::Request>(d.asks));
                break;
            case Case::reset:
                EXPECT_TRUE(std::holds_alternative<visca::ControlReset>(d.asks));
                break;
            case Case::control_unknown:
                EXPECT_TRUE(std::holds_alternative<visca::ControlUnknown>(d.asks));
                break;
            case Case::not_request:
                EXPECT_TRUE(std::holds_alternative<visca::NotARequest>(d.asks));
                break;
            case Case::syntax:
                ASSERT_TRUE(std::holds_alternative<ErrorCode>(d.asks));
                EXPECT_EQ(std::get<ErrorCode>(d.asks), ErrorCode::syntax);
                break;
        }
    }
}

// Each answer is checked raw, where the sequence 5 leaves no trace, and framed, where it gains the
// header 01 11, its length in byte 3 and the sequence big-endian in bytes 4 to 7, so 0x01020304
// gives "01 02 03 04". In the raw bytes, 4x is an acknowledgement, 5x a completion and 6x an error
// on socket x, and 50 carries inquiry data.
TEST(ViscaCodec, WritesAnswersInBothForms) {
    struct Case {
        Bytes answer;
        const char* raw;
    };
    const Case cases[] = {
        {visca::ack(1), "90 41 FF"},
        {visca::ack(2), "90 42 FF"},
        {visca::completion(2), "90 52 FF"},
        {visca::error(0, ErrorCode::syntax), "90 60 02 FF"},
        {visca::error(0, ErrorCode::buffer_full), "90 60 03 FF"},
        {visca::error(1, ErrorCode::cancelled), "90 61 04 FF"},
        {visca::error(2, ErrorCode::not_executable), "90 62 41 FF"},
        {visca::inquiry_answer(std::vector<std::uint8_t>{0x02}), "90 50 02 FF"},
        {visca::inquiry_answer(std::vector<std::uint8_t>{}), "90 50 FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(text(visca::wrap(visca::Form::raw, 5, c.answer)), c.raw);
        const Bytes framed = visca::wrap(visca::Form::framed, 0x01020304, c.answer);
        // The framed form is always the raw answer plus exactly eight header bytes.
        ASSERT_EQ(framed.size(), 8 + c.answer.size());
        EXPECT_EQ(framed[0], 0x01);
        EXPECT_EQ(framed[1], 0x11);
        EXPECT_EQ(framed[3], c.answer.size());
        EXPECT_EQ(text(Bytes(framed.begin() + 4, framed.begin() + 8)), "01 02 03 04");
        EXPECT_EQ(text(Bytes(framed.begin() + 8, framed.end())), c.raw);
    }
    // Control answers have no raw form: type 02 01, then the length and the sequence, then the
    // payload 01 for a reset and 0F 02 for an unknown control.
    EXPECT_EQ(text(visca::control_reset_answer(0)), "02 01 00 01 00 00 00 00 01");
    EXPECT_EQ(text(visca::control_unknown_answer(0xFFFFFFFF)), "02 01 00 02 FF FF FF FF 0F 02");
}

// A field of n nibbles is read as a two's-complement number of 4n bits, so widths of four and five
// both read, while writing always gives four nibbles clamped to the 16-bit range.
TEST(ViscaCodec, NibblesAreSignedInTheirOwnWidthAndWrittenClampedTo16Bits) {
    struct Case {
        const char* bytes;
        std::int32_t value;
    };
    // Worked case: "0D 0E 00 00" is 0xDE00 = 56832, and 56832 − 65536 = −8704; five F nibbles
    // still give −1, because the sign comes from the field's own width.
    const Case read[] = {
        {"00 00 00 00", 0},     {"07 0F 0F 0F", 32767},      {"08 00 00 00", -32768},
        {"0F 0F 0F 0F", -1},    {"0D 0E 00 00", -8704},      {"00 00 00 00 01", 1},
        {"0F 0F 0F 0F 0F", -1}, {"07 0F 0F 0F 0F", 0x7FFFF},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(visca::read_nibbles(hex(c.bytes)), c.value);
    }
    // A byte above 0F is not a nibble, so the read gives no value.
    EXPECT_FALSE(visca::read_nibbles(hex("00 10 00 00")));
    // 40000 clamps to 32767 (07 0F 0F 0F) and −40000 to −32768 (08 00 00 00); 8704 is 0x2200,
    // written 02 02 00 00.
    const Case written[] = {{"00 00 00 00", 0},     {"0F 0F 0F 0F", -1},     {"0D 0E 00 00", -8704},
                            {"07 0F 0F 0F", 40000}, {"08 00 00 00", -40000}, {"02 02 00 00", 8704}};
    for (const auto& c : written) {
        SCOPED_TRACE(c.value);
        const auto n = visca::write_nibbles(c.value);
        EXPECT_EQ(text(Bytes(n.begin(), n.end())), c.bytes);
    }
}

// `push` returns each message completed by an FF in the bytes so far, FF included, and keeps the
// unfinished tail, whose length `waiting` reports.
TEST(ViscaCodec, SplitsAStreamOnTerminatorsAndKeepsNoMoreThanAMessage) {
    visca::Splitter splitter;
    // Split anywhere, several in one read.
    EXPECT_TRUE(splitter.push(hex("81 09")).empty());
    // The first push held "81 09", so the first message spans both pushes; the trailing "81" stays
    // waiting, which gives the count of 1 below.
    auto got = splitter.push(hex("06 12 FF 81 01 06 04 FF 81"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0]), "81 09 06 12 FF");
    EXPECT_EQ(text(got[1]), "81 01 06 04 FF");
    EXPECT_EQ(splitter.waiting(), 1u);
    // An endless message: cut, never stored whole, refused once its FF comes; the next one reads.
    const Bytes junk(100000, 0x01);
    EXPECT_TRUE(splitter.push(junk).empty());
    EXPECT_LE(splitter.waiting(), visca::kLargestMessage + 1);
    // The FF ends the truncated run, which comes out as one over-long message that parsing
    // refuses; the message after it then reads whole, so no bytes are lost across the cut.
    got = splitter.push(hex("FF 81 21 FF"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(visca::parse_message(got[0]));
    EXPECT_EQ(text(got[1]), "81 21 FF");
    // A lone FF is an empty message: a syntax error, not a lost byte.
    got = splitter.push(hex("FF"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(visca::parse_message(got[0]));
}

}  // namespace
