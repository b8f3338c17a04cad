#pragma once
// An address and port to listen on, as a user writes it: "PORT", "ADDR:PORT" or "[IPV6]:PORT".
// A port alone listens on loopback only: reaching further is always the user's explicit choice.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/expected.hpp"

namespace vizizaru::serve {

struct Endpoint {
    std::string address;  // numeric, without brackets: "127.0.0.1", "::", "192.168.1.20"
    std::uint16_t port = 0;

    bool loopback() const;       // 127.0.0.0/8 or ::1
    bool every_address() const;  // 0.0.0.0 or ::
    // "127.0.0.1:8080", "[::1]:8080": as it goes into an address bar.
    std::string text() const;
    bool operator==(const Endpoint&) const = default;
};

// The address must be a numeric IPv4 or IPv6 address (a name could resolve to anything); the
// port 1 to 65535. The error says what is wrong with `text`.
zarvo::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

}  // namespace vizizaru::serve
