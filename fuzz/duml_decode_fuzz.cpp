// Frame::decode over arbitrary bytes: it returns a frame exactly when every check holds, and
// otherwise the first check that fails, computed here from scratch (bit by bit, without the
// module's tables). A decoded frame encodes back to the very same bytes. The input is also read
// as a frame record, which must survive encode and decode unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "zarvo/duml.hpp"

namespace {

using zarvo::DecodeError;
using zarvo::Frame;

std::uint8_t crc8_bitwise(std::span<const std::uint8_t> bytes) {
    std::uint8_t r = 0x77;
    for (std::uint8_t b : bytes) {
        r ^= b;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? static_cast<std::uint8_t>((r >> 1) ^ 0x8C) : r >> 1;
    }
    return r;
}

std::uint16_t crc16_bitwise(std::span<const std::uint8_t> bytes) {
    std::uint16_t r = 0x3692;
    for (std::uint8_t b : bytes) {
        r ^= b;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? static_cast<std::uint16_t>((r >> 1) ^ 0x8408) : r >> 1;
    }
    return r;
}

// The first failing check, in the order the format defines; nothing when the bytes are a frame.
std::optional<DecodeError> first_failure(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return DecodeError::TooShort;
    if (b[0] != 0x55) return DecodeError::BadStart;
    if (crc8_bitwise(b.first(3)) != b[3]) return DecodeError::BadHeaderCheck;
    if ((b[2] >> 2) != 1) return DecodeError::BadVersion;
    const std::size_t declared = b[1] | ((b[2] & 0x03u) << 8);
    if (declared != b.size() || declared < 13) return DecodeError::BadLength;
    const unsigned stored = b[declared - 2] | (b[declared - 1] << 8);
    if (crc16_bitwise(b.first(declared - 2)) != stored) return DecodeError::BadFrameCheck;
    return std::nullopt;
}

void check_decode(std::span<const std::uint8_t> input) {
    const auto expected = first_failure(input);
    auto decoded = Frame::decode(input);
    FUZZ_REQUIRE(decoded.has_value() == !expected.has_value());
    if (!decoded) {
        FUZZ_REQUIRE(decoded.error() == *expected);
        return;
    }
    const Frame& f = *decoded;
    FUZZ_REQUIRE(f.payload.size() == input.size() - 13);
    FUZZ_REQUIRE(f.payload.size() <= zarvo::duml::kMaxPayload);
    const std::vector<std::uint8_t> again = f.encode();
    FUZZ_REQUIRE(std::equal(again.begin(), again.end(), input.begin(), input.end()));
    const std::string line = zarvo::duml::rx_line(f);
    FUZZ_REQUIRE(line.size() == 3 + 38 + (f.payload.empty() ? 0 : 3 * f.payload.size() - 1));
}

void check_round_trip(std::span<const std::uint8_t> input) {
    if (input.size() < 7) return;
    Frame f{.sender = input[0],
            .receiver = input[1],
            .seq = static_cast<std::uint16_t>(input[2] | (input[3] << 8)),
            .flags = input[4],
            .cmd_set = input[5],
            .cmd_id = input[6]};
    const auto rest = input.subspan(7);
    f.payload.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                      rest.size(), zarvo::duml::kMaxPayload)));
    const std::vector<std::uint8_t> wire = f.encode();
    FUZZ_REQUIRE(wire.size() == f.payload.size() + 13);
    FUZZ_REQUIRE(!first_failure(wire).has_value());
    auto back = Frame::decode(wire);
    FUZZ_REQUIRE(back.has_value() && *back == f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_decode(input);
    check_round_trip(input);
    return 0;
}
