/*
 * Checks that parse_cidr reads IPv4 and IPv6 ranges with an optional prefix length, that allowed
 * reports whether an address lies in any range of a list, and that bad range text is refused with
 * an error quoting that text.
 */
#include <gtest/gtest.h>

#include "serve/cidr.hpp"

namespace {

using vizizaru::serve::allowed;
using vizizaru::serve::Cidr;
using vizizaru::serve::parse_cidr;

TEST(Cidr, MatchesAddressesInsideTheirRangesOnly) {
    struct Case {
        const char* range;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.1/32", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.2", false},  // no prefix: that address alone
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},                     // IPv4 ranges hold no IPv6 address
        {"192.168.1.0/24", "::ffff:192.168.1.5", true},  // an IPv4 sender on an IPv6 socket
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::1", "::1", true},
        {"::/0", "192.168.1.5", false},
    };
    // Each case is parsed and then matched against its range alone; a range that fails to parse
    // stops the test at once and prints the parse error.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.address);
        auto range = parse_cidr(c.range);
        ASSERT_TRUE(range) << range.error();
        EXPECT_EQ(allowed({*range}, c.address), c.inside);
    }
    // An empty list allows nothing, and text that is not an address is refused even by the range
    // that holds every IPv4 address.
    EXPECT_FALSE(allowed({}, "127.0.0.1"));
    EXPECT_FALSE(allowed({*parse_cidr("0.0.0.0/0")}, "not an address"));
}

TEST(Cidr, RefusesWhatIsNoRangeSayingWhy) {
    // Refused here are a host name, prefixes past 32 or 128 bits, an empty, non-numeric, negative
    // or zero-padded prefix, and an IPv4 address of only three parts.
    for (const char* text : {"", "host.example", "192.168.1.0/33", "::1/129", "10.0.0.0/",
                             "10.0.0.0/x", "10.0.0.0/-1", "10.0.0.0/0024", "10.0.0/8"}) {
        SCOPED_TRACE(text);
        auto got = parse_cidr(text);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(text), std::string::npos);
    }
}

}  // namespace
