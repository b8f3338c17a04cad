/*
 * Checks the gimbal command layer: range checks on axis values and move times, the conversions
 * from doubles to payload integers, and the builders that turn those into DUML frames. Angles and
 * speeds go into the payload as signed tenths, little-endian, and move times as one byte of tenths
 * of a second. Both conversions round halves away from zero and clamp instead of failing, so the
 * range checks are what refuse bad input. Axes holds pan, tilt and roll in that order, and any
 * axis may be absent.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/gimbal.hpp"

namespace {

using zarvo::Axes;
using zarvo::Frame;
using Bytes = std::vector<std::uint8_t>;
namespace gimbal = zarvo::gimbal;

// NaN and the infinities feed the refusal and clamping cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Reduces a result to its error text, or to an empty string on success, so passing and failing
// cases share one expected column.
template <class R>
std::string message(const R& r) {
    return r.has_value() ? std::string() : r.error();
}

// The range is symmetric at ±3276.7, so -3276.8 fails here even though tenths() can hold it as
// -32768. Axes are checked pan, tilt, roll, and only the first failure is reported: {1, 5000, NaN}
// names tilt and {NaN, 5000} names pan. Numbers print in shortest form (-4000, not -4000.0), NaN
// as "NaN", and the unit text is used as given.
TEST(AxesCheck, LimitsNonFiniteValuesAndMessages) {
    struct Case {
        Axes axes;
        const char* unit;
        const char* message;  // empty: passes
    };
    const Case cases[] = {
        {{}, "degrees", ""},
        {{3276.7, -3276.7, 0.0}, "degrees", ""},
        {{-0.0, std::nullopt, 12.5}, "degrees", ""},
        {{3276.71, {}, {}}, "degrees", "pan 3276.71 degrees is out of range (±3276.7)"},
        {{-3276.8, {}, {}}, "degrees", "pan -3276.8 degrees is out of range (±3276.7)"},
        {{kNaN, {}, {}}, "degrees", "pan NaN degrees is out of range (±3276.7)"},
        {{kInf, {}, {}}, "degrees", "pan inf degrees is out of range (±3276.7)"},
        {{{}, {}, -kInf}, "degrees", "roll -inf degrees is out of range (±3276.7)"},
        {{{}, -4000.0, {}}, "degrees", "tilt -4000 degrees is out of range (±3276.7)"},
        {{1.0, 5000.0, kNaN}, "degrees", "tilt 5000 degrees is out of range (±3276.7)"},
        {{kNaN, 5000.0, {}}, "degrees", "pan NaN degrees is out of range (±3276.7)"},
        // the digits typed, not the binary value's exact expansion (99999999999999991611392)
        {{1e23, {}, {}},
         "degrees",
         "pan 100000000000000000000000 degrees is out of range (±3276.7)"},
        {{5000.0, {}, {}},
         "degrees per second",
         "pan 5000 degrees per second is out of range (±3276.7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(c.axes.check(c.unit)), c.message);
}

// Both 0.1 and 25.5 pass. Negative zero is refused and printed as "-0", and NaN and the infinities
// are refused like any other value out of range.
TEST(MoveSeconds, BothEndsIncludedEverythingElseRefused) {
    for (double ok : {0.1, 25.5, 2.0, 10.05})
        EXPECT_TRUE(zarvo::check_move_seconds(ok).has_value()) << ok;
    struct Case {
        double seconds;
        const char* message;
    };
    const Case refused[] = {
        {0.09, "a move takes 0.1 to 25.5 seconds, not 0.09"},
        {25.51, "a move takes 0.1 to 25.5 seconds, not 25.51"},
        {30, "a move takes 0.1 to 25.5 seconds, not 30"},
        {0, "a move takes 0.1 to 25.5 seconds, not 0"},
        {-0.0, "a move takes 0.1 to 25.5 seconds, not -0"},
        {-2, "a move takes 0.1 to 25.5 seconds, not -2"},
        {kNaN, "a move takes 0.1 to 25.5 seconds, not NaN"},
        {kInf, "a move takes 0.1 to 25.5 seconds, not inf"},
        {-kInf, "a move takes 0.1 to 25.5 seconds, not -inf"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(message(zarvo::check_move_seconds(c.seconds)), c.message);
}

// tenths multiplies by ten, rounds halves away from zero and clamps to the int16 range: 0.05 gives
// 1, -0.05 gives -1, 0.04 gives 0, and 1e6 becomes 32767. NaN and the infinities give 0 rather
// than a clamped end.
TEST(PayloadConversions, TenthsHalvesAwayFromZeroClampedNonFiniteZero) {
    struct Case {
        double value;
        std::int16_t tenths;
    };
    const Case cases[] = {
        {12.34, 123},   {12.35, 124},     {0.05, 1},         {-0.05, -1},  {0.04, 0},
        {-0.04, 0},     {0.15, 2},        {-0.15, -2},       {-0.0, 0},    {90, 900},
        {-30, -300},    {3276.7, 32767},  {-3276.8, -32768}, {1e6, 32767}, {-1e6, -32768},
        {1e308, 32767}, {-1e308, -32768}, {kNaN, 0},         {kInf, 0},    {-kInf, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(gimbal::tenths(c.value), c.tenths) << c.value;
}

// duration_byte works in tenths of a second, rounded the same way, then held within 1..255. For
// example, 2 s gives 20 and 0.25 gives 3; 0.04 rounds to 0 and is raised to 1, and 30 is cut to
// 255. Zero, negative and non-finite times all give 1.
TEST(PayloadConversions, DurationByteHalvesAwayFromZeroWithinOneTo255) {
    struct Case {
        double seconds;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {2, 20},    {0.1, 1},     {0.04, 1}, {0.15, 2}, {0.25, 3}, {25.5, 255}, {30, 255},
        {100, 255}, {1e300, 255}, {0, 1},    {-5, 1},   {kNaN, 1}, {kInf, 1},   {-kInf, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(gimbal::duration_byte(c.seconds), c.byte) << c.seconds;
}

// These are the same bytes as in the codec test: 90° goes in as 0x0384 (900), -30° as 0xFED4
// (-300), and 2 s as the final payload byte 0x14 (20).
TEST(Builders, WorkedFramesByteForByte) {
    struct Case {
        const char* name;
        Frame frame;
        Bytes wire;
    };
    const Case cases[] = {
        {"absolute pan 90 tilt -30 over 2 s",
         gimbal::absolute(0x0102, Axes{90.0, -30.0, std::nullopt}, 2),
         {0x55, 0x15, 0x04, 0xA9, 0x02, 0x04, 0x02, 0x01, 0x40, 0x04, 0x14,
          0x84, 0x03, 0x00, 0x00, 0xD4, 0xFE, 0x05, 0x14, 0xB7, 0xEE}},
        {"stop", gimbal::stop(0x1234), {0x55, 0x14, 0x04, 0x6D, 0x02, 0x04, 0x34,
                                        0x12, 0x00, 0x04, 0x0C, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x3D, 0x44}},
        {"heartbeat",
         gimbal::heartbeat(1),
         {0x55, 0x0E, 0x04, 0x66, 0x02, 0xE5, 0x01, 0x00, 0x80, 0x00, 0x0E, 0x00, 0x85, 0x3B}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame.encode(), c.wire) << c.name;
}

// Every builder sends from 0x02 and keeps the seq it is given. speed and stop share a command,
// absolute differs in flags and id, and heartbeat goes to another receiver with a one-byte
// payload.
TEST(Builders, HeadersAndPayloadLengths) {
    struct Case {
        const char* name;
        Frame frame;
        std::uint8_t receiver, flags, cmd_set, cmd_id;
        std::size_t payload;
    };
    const Case cases[] = {
        {"speed", gimbal::speed(11, true, 1, 2, 3), 0x04, 0x00, 0x04, 0x0C, 7},
        {"stop", gimbal::stop(11), 0x04, 0x00, 0x04, 0x0C, 7},
        {"absolute", gimbal::absolute(11, Axes{1.0, {}, {}}, 1), 0x04, 0x40, 0x04, 0x14, 8},
        {"heartbeat", gimbal::heartbeat(11), 0xE5, 0x80, 0x00, 0x0E, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.sender, 0x02) << c.name;
        EXPECT_EQ(c.frame.receiver, c.receiver) << c.name;
        EXPECT_EQ(c.frame.seq, 11) << c.name;
        EXPECT_EQ(c.frame.flags, c.flags) << c.name;
        EXPECT_EQ(c.frame.cmd_set, c.cmd_set) << c.name;
        EXPECT_EQ(c.frame.cmd_id, c.cmd_id) << c.name;
        EXPECT_EQ(c.frame.payload.size(), c.payload) << c.name;
    }
}

TEST(Builders, SpeedPayloadIsPanRollTiltThenControl) {
    EXPECT_EQ(gimbal::speed(1, true, 10, 0, 0).payload,
              (Bytes{0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}));
    EXPECT_EQ(gimbal::speed(1, true, 1, 2, 3).payload,
              (Bytes{0x0A, 0x00, 0x1E, 0x00, 0x14, 0x00, 0x80}));
    EXPECT_EQ(gimbal::speed(1, false, -0.1, 0, 0).payload,
              (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Values the speed command refuses first are still mapped, never refused, by the builder.
    EXPECT_EQ(gimbal::speed(1, true, kNaN, 0, 0).payload,
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}));
    // 5000 and -5000 clamp to 32767 (0x7FFF) and -32768 (0x8000).
    EXPECT_EQ(gimbal::speed(1, true, 5000, 0, -5000).payload,
              (Bytes{0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x80}));
}

// stop is a zero speed with control byte 0x00 instead of 0x80; everything else, header included,
// compares equal.
TEST(Builders, StopDiffersFromZeroSpeedOnlyInTheControlByte) {
    Frame zero = gimbal::speed(42, true, 0, 0, 0);
    const Frame stop = gimbal::stop(42);
    EXPECT_EQ(stop.payload, Bytes(7, 0x00));
    EXPECT_EQ(zero.payload.back(), 0x80);
    zero.payload.back() = 0x00;
    EXPECT_EQ(zero, stop);
}

// Byte 6 starts at 0x0F and each given axis clears one bit (pan 0x02, roll 0x04, tilt 0x08), so
// all three together leave 0x01. An axis given as zero still counts as present, and absent axes
// send zero. The last byte is the duration byte of the time, so out-of-range times clamp rather
// than fail.
TEST(Builders, AbsoluteAxisByteAndDuration) {
    struct Case {
        const char* name;
        Axes axes;
        double seconds;
        Bytes payload;
    };
    const Case cases[] = {
        {"no axis", {}, 1, {0, 0, 0, 0, 0, 0, 0x0F, 10}},
        {"all axes", {1.0, 2.0, 3.0}, 1, {0x0A, 0, 0x1E, 0, 0x14, 0, 0x01, 10}},
        {"pan only", {1.0, {}, {}}, 1, {0x0A, 0, 0, 0, 0, 0, 0x0D, 10}},
        {"tilt only", {{}, -30.0, {}}, 1, {0, 0, 0, 0, 0xD4, 0xFE, 0x07, 10}},
        {"roll only", {{}, {}, 2.0}, 1, {0, 0, 0x14, 0, 0, 0, 0x0B, 10}},
        {"an axis given as zero is not absent", {0.0, {}, {}}, 1, {0, 0, 0, 0, 0, 0, 0x0D, 10}},
        {"shorter than the shortest move", {1.0, {}, {}}, 0.04, {0x0A, 0, 0, 0, 0, 0, 0x0D, 1}},
        {"longer than the longest move", {1.0, {}, {}}, 100, {0x0A, 0, 0, 0, 0, 0, 0x0D, 255}},
        {"non-finite time", {1.0, {}, {}}, kNaN, {0x0A, 0, 0, 0, 0, 0, 0x0D, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gimbal::absolute(5, c.axes, c.seconds).payload, c.payload) << c.name;
}

}  // namespace
