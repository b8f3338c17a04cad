// A network client's message over arbitrary bytes: reading it never crashes, and what it
// yields keeps what the server relies on (finite rates, one line, a rate of attitude events in
// range); a refusal always says why.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "serve/messages.hpp"

namespace {

bool finite_or_absent(const std::optional<double>& x) {
    return !x || std::isfinite(*x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = vizizaru::serve::parse_message(text);
    if (!got) {
        FUZZ_REQUIRE(!got.error().error.empty());
        FUZZ_REQUIRE(got.error().id.is_null() || got.error().id.is_number() ||
                     got.error().id.is_string());
        return 0;
    }
    FUZZ_REQUIRE(size <= vizizaru::serve::kLargestMessage);
    namespace message = vizizaru::serve::message;
    if (const auto* vel = std::get_if<message::Vel>(&*got)) {
        FUZZ_REQUIRE(finite_or_absent(vel->rates.pan) && finite_or_absent(vel->rates.tilt) &&
                     finite_or_absent(vel->rates.roll));
    } else if (const auto* line = std::get_if<message::Line>(&*got)) {
        FUZZ_REQUIRE(line->text.find('\n') == std::string::npos);
    } else if (const auto* subscribe = std::get_if<message::Subscribe>(&*got)) {
        FUZZ_REQUIRE(subscribe->attitude >= 0 &&
                     subscribe->attitude <= vizizaru::serve::kFastestAttitude);
    }
    return 0;
}
