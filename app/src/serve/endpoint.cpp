/*
 * Parses and describes the address the server listens on. parse_endpoint accepts PORT, ADDR:PORT
 * or [IPv6]:PORT, requires a numeric address, and defaults to 127.0.0.1. loopback, every_address
 * and text then classify the result and print it back in the same notation.
 */
#include "serve/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace vizizaru::serve {
namespace {

bool is_ipv4(const std::string& a) {
    std::array<unsigned char, 4> bytes{};
    return ::inet_pton(AF_INET, a.c_str(), bytes.data()) == 1;
}

// The sixteen bytes of an IPv6 address, or nothing when `a` is not one.
std::optional<std::array<unsigned char, 16>> ipv6(const std::string& a) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, a.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool all_zero(const unsigned char* begin, const unsigned char* end) {
    return std::all_of(begin, end, [](unsigned char b) { return b == 0; });
}

}  // namespace

bool Endpoint::loopback() const {
    // Any 127.x.x.x address is IPv4 loopback.
    if (is_ipv4(address)) return address.starts_with("127.");
    const auto bytes = ipv6(address);
    // For IPv6, only ::1 counts: fifteen zero bytes and then 1.
    return bytes && all_zero(bytes->data(), bytes->data() + 15) && (*bytes)[15] == 1;
}

bool Endpoint::every_address() const {
    if (is_ipv4(address)) return address == "0.0.0.0";
    const auto bytes = ipv6(address);
    return bytes && all_zero(bytes->data(), bytes->data() + 16);
}

std::string Endpoint::text() const {
    // Any colon means IPv6, which is bracketed so the port stays separate.
    if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
    return fmt::format("{}:{}", address, port);
}

zarvo::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
    std::string_view address = "127.0.0.1";
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos)
            return zarvo::unexpected(
                fmt::format("'{}': an IPv6 address is written [ADDRESS]:PORT", text));
        // "[::1]:8470" closes at index 4, giving the address "::1" and the port "8470". "[::1]"
        // alone has no "]:" and is refused.
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        // Cutting at the last colon leaves more colons in an unbracketed IPv6 address such as
        // "::1:80", which is refused.
        if (address.find(':') != std::string_view::npos)
            return zarvo::unexpected(
                fmt::format("'{}': an IPv6 address is written [ADDRESS]:PORT", text));
    }
    const std::string a(address);
    if (!is_ipv4(a) && !ipv6(a))
        return zarvo::unexpected(fmt::format(
            "'{}': the address must be a numeric IPv4 or IPv6 address, not '{}'", text, address));
    unsigned value = 0;
    // At most five digits keeps the value within unsigned before the range check.
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [&](char c) { return c >= '0' && c <= '9'; });
    if (digits)
        for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    // Port 0 asks the system for a free one; the announcement then says which.
    if (!digits && port == text)  // neither a port nor ADDR:PORT
        return zarvo::unexpected(
            fmt::format("'{}': give PORT, ADDR:PORT or [IPv6]:PORT, e.g. 0.0.0.0:8470", text));
    if (!digits || value > 65535)
        return zarvo::unexpected(fmt::format("'{}': the port is 0 to 65535", text));
    return Endpoint{a, static_cast<std::uint16_t>(value)};
}

}  // namespace vizizaru::serve
