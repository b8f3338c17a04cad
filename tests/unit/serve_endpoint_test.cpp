/*
 * Checks parse_endpoint, which reads PORT, ADDR:PORT or [IPv6]:PORT with numeric addresses only,
 * and the Endpoint it yields: whether it is loopback, whether it binds every address, and its text
 * for a browser's address bar. Each case goes through the shared expect_parsed helper, which
 * compares either the value or a part of the error.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "parse_case.hpp"
#include "serve/endpoint.hpp"

namespace {

using vizizaru::serve::Endpoint;

TEST(Endpoint, Parsed) {
    struct Case {
        const char* text;
        std::optional<Endpoint> expected;  // nothing: an error containing `error_part`
        const char* error_part = "";
    };
    // A bare IPv6 address followed by a port is refused because its colons are ambiguous; it needs
    // brackets, with the colon right after them. A port that is out of range, empty or signed gets
    // the same message.
    const Case cases[] = {
        {"8080", Endpoint{"127.0.0.1", 8080}},  // a port alone: loopback only
        {"0.0.0.0:80", Endpoint{"0.0.0.0", 80}},
        {"192.168.1.20:65535", Endpoint{"192.168.1.20", 65535}},
        {"[::1]:8080", Endpoint{"::1", 8080}},
        {"[::]:1", Endpoint{"::", 1}},
        {"localhost:8080", std::nullopt, "numeric IPv4 or IPv6 address, not 'localhost'"},
        {"::1:8080", std::nullopt, "[ADDRESS]:PORT"},
        {"[::1]8080", std::nullopt, "[ADDRESS]:PORT"},
        {"1.2.3:8080", std::nullopt, "numeric"},
        {"127.0.0.1:0", Endpoint{"127.0.0.1", 0}},  // any free port
        {"127.0.0.1:65536", std::nullopt, "the port is 0 to 65535"},
        {"127.0.0.1:", std::nullopt, "the port is 0 to 65535"},
        {"127.0.0.1:+80", std::nullopt, "the port is 0 to 65535"},
        {"", std::nullopt, "give PORT, ADDR:PORT or [IPv6]:PORT"},
        {"localhost", std::nullopt, "give PORT, ADDR:PORT or [IPv6]:PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_parsed(vizizaru::serve::parse_endpoint(c.text), c.expected, c.error_part);
    }
}

TEST(Endpoint, KnowsLoopbackAndEveryAddressAndWritesItselfForAnAddressBar) {
    const std::tuple<Endpoint, bool, bool, const char*> cases[] = {
        {{"127.0.0.1", 8080}, true, false, "127.0.0.1:8080"},
        {{"127.8.0.3", 80}, true, false, "127.8.0.3:80"},
        {{"::1", 8080}, true, false, "[::1]:8080"},
        {{"0.0.0.0", 8080}, false, true, "0.0.0.0:8080"},
        {{"::", 8080}, false, true, "[::]:8080"},
        {{"192.168.1.20", 8080}, false, false, "192.168.1.20:8080"},
    };
    for (const auto& [endpoint, loopback, every, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(endpoint.loopback(), loopback);
        EXPECT_EQ(endpoint.every_address(), every);
        EXPECT_EQ(endpoint.text(), text);
    }
}

}  // namespace
