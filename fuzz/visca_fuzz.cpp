// A PTZ controller's bytes, as a datagram in either form and as a TCP stream: reading them never
// crashes, and what is read keeps what the camera relies on: a request only from a well-formed
// message (81 … FF, at most 16 bytes, speeds within their tops, cancel sockets 1 or 2); a framed
// datagram only when its length field is the rest of it; the stream splitter never holds more
// than one message's bytes and loses none of the messages it was given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_check.hpp"
#include "serve/visca_codec.hpp"

namespace visca = vizizaru::serve::visca;

namespace {

void check_request(const visca::Request& r) {
    if (const auto* drive = std::get_if<visca::request::Drive>(&r)) {
        FUZZ_REQUIRE(drive->pan_speed <= visca::kTopPanSpeed);
        FUZZ_REQUIRE(drive->tilt_speed <= visca::kTopTiltSpeed);
        FUZZ_REQUIRE(drive->pan >= -1 && drive->pan <= 1 && drive->tilt >= -1 && drive->tilt <= 1);
    } else if (const auto* position = std::get_if<visca::request::Position>(&r)) {
        FUZZ_REQUIRE(position->pan_speed <= visca::kTopPanSpeed);
        FUZZ_REQUIRE(position->tilt_speed <= visca::kTopTiltSpeed);
        FUZZ_REQUIRE(position->pan >= -(1 << 19) && position->pan < (1 << 19));
        FUZZ_REQUIRE(position->tilt >= -(1 << 15) && position->tilt < (1 << 15));
    } else if (const auto* cancel = std::get_if<visca::request::Cancel>(&r)) {
        FUZZ_REQUIRE(cancel->socket == 1 || cancel->socket == 2);
    }
}

void check_message(std::span<const std::uint8_t> m) {
    auto got = visca::parse_message(m);
    if (!got) {
        FUZZ_REQUIRE(got.error() == visca::ErrorCode::syntax);
        return;
    }
    FUZZ_REQUIRE(m.size() >= 3 && m.size() <= visca::kLargestMessage);
    FUZZ_REQUIRE(m.front() == 0x81 && m.back() == 0xFF);
    check_request(*got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_message(bytes);

    const auto d = visca::parse_datagram(bytes);
    const bool framed = size > 0 && (data[0] == 0x01 || data[0] == 0x02);
    FUZZ_REQUIRE((d.form == visca::Form::framed) == framed);
    if (const auto* r = std::get_if<visca::Request>(&d.asks)) {
        check_request(*r);
        if (framed) {
            FUZZ_REQUIRE(size >= visca::kHeader + 3);
            FUZZ_REQUIRE(((std::size_t{data[2]} << 8) | data[3]) == size - visca::kHeader);
            auto again = visca::parse_message(bytes.subspan(visca::kHeader));
            FUZZ_REQUIRE(again && *again == *r);
        }
    }
    // Whatever is answered goes back in the datagram's form with its sequence.
    const auto answer = visca::wrap(d.form, d.sequence, visca::error(0, visca::ErrorCode::syntax));
    FUZZ_REQUIRE(answer.size() == (d.form == visca::Form::framed ? 12u : 4u));

    // The same bytes as a stream, cut where the input's first byte says.
    visca::Splitter splitter;
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    std::size_t terminators = 0;
    for (std::size_t i = 0; i < size; ++i) terminators += data[i] == 0xFF;
    auto messages = splitter.push(bytes.first(cut));
    FUZZ_REQUIRE(splitter.waiting() <= visca::kLargestMessage + 1);
    auto rest = splitter.push(bytes.subspan(cut));
    FUZZ_REQUIRE(splitter.waiting() <= visca::kLargestMessage + 1);
    FUZZ_REQUIRE(messages.size() + rest.size() == terminators);
    for (const auto& m : messages) check_message(m);
    for (const auto& m : rest) check_message(m);
    return 0;
}
