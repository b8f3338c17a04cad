#pragma once
// Address ranges a user allows, written as CIDR ("192.168.1.0/24", "10.0.0.7", "fd00::/8"): who
// may talk to a front end that has no authentication of its own. An IPv4 sender reaching an
// IPv6 socket (::ffff:a.b.c.d) is matched as the IPv4 address it is.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/expected.hpp"

namespace vizizaru::serve {

struct Cidr {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    int prefix = 32;                       // bits that must match
    bool operator==(const Cidr&) const = default;
};

// A numeric address with an optional /PREFIX (all its bits without one). The error says what is
// wrong with `text`.
zarvo::expected<Cidr, std::string> parse_cidr(std::string_view text);

// Whether the numeric `address` (as Asio writes it) is inside one of `ranges`.
bool allowed(const std::vector<Cidr>& ranges, std::string_view address);

}  // namespace vizizaru::serve
