/*
 * Turns CIDR text and peer addresses into one Cidr form and tests membership. address_of gives any
 * numeric address as a range of all its bits, folding IPv4-mapped IPv6 into IPv4. parse_cidr then
 * sets the prefix from the text, and allowed checks an address against every range with inside.
 */
#include "serve/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace vizizaru::serve {
namespace {

// The address as a range of all its bits; IPv4-mapped IPv6 as IPv4.
std::optional<Cidr> address_of(const std::string& text) {
    Cidr c;
    // IPv4 fills only the first 4 bytes. The defaults of v4 true and prefix 32 stand.
    if (::inet_pton(AF_INET, text.c_str(), c.bytes.data()) == 1) return c;
    if (::inet_pton(AF_INET6, text.c_str(), c.bytes.data()) != 1) return std::nullopt;
    constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped.begin(), kMapped.end(), c.bytes.begin())) {
        std::copy(c.bytes.begin() + 12, c.bytes.end(), c.bytes.begin());
        std::fill(c.bytes.begin() + 4, c.bytes.end(), 0);
        return c;
    }
    c.v4 = false;
    c.prefix = 128;
    return c;
}

bool inside(const Cidr& range, const Cidr& address) {
    if (range.v4 != address.v4) return false;
    // Worked example: prefix 20 compares 2 whole bytes, then the top 4 bits of the third byte with
    // the mask 0xF0. Prefix 0 matches every address of the same family.
    const int whole = range.prefix / 8;
    if (!std::equal(range.bytes.begin(), range.bytes.begin() + whole, address.bytes.begin()))
        return false;
    const int rest = range.prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (range.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace

zarvo::expected<Cidr, std::string> parse_cidr(std::string_view text) {
    const auto slash = text.find('/');
    // Without a slash, npos takes the whole text.
    const std::string address(text.substr(0, slash));
    auto c = address_of(address);
    if (!c)
        return zarvo::unexpected(fmt::format(
            "'{}': give a numeric address with an optional /PREFIX, e.g. 192.168.1.0/24", text));
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const int most = c->v4 ? 32 : 128;
        int prefix = 0;
        // At most three digits keeps the sum small before it is compared with the family's limit.
        // "/" with no digits is refused.
        const bool number =
            !digits.empty() && digits.size() <= 3 &&
            std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (number)
            for (char d : digits) prefix = prefix * 10 + (d - '0');
        if (!number || prefix > most)
            return zarvo::unexpected(
                fmt::format("'{}': the prefix is a number of bits, 0 to {}", text, most));
        c->prefix = prefix;
    }
    return *c;
}

bool allowed(const std::vector<Cidr>& ranges, std::string_view address) {
    const auto a = address_of(std::string(address));
    // An address that does not parse is inside no range.
    if (!a) return false;
    return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& r) { return inside(r, *a); });
}

}  // namespace vizizaru::serve
