#pragma once
// Who may reach the gimbal over the network: the token a client must show, the host names a
// request may address (a web page that rebinds its own name to this machine's address names
// itself, not us) and the origins a browser's WebSocket may come from, and the slowing of
// clients that keep guessing tokens. No sockets here: the server asks, these answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/expected.hpp"

namespace vizizaru::serve {

// A fresh token: 128 random bits from the kernel, as 22 characters of URL-safe base64 (they go
// in an address's fragment and in a QR code as they are).
zarvo::expected<std::string, std::string> new_token();

struct TokenFile {
    std::string token;
    bool created = false;  // the file did not exist: it now holds a new token
};

// The token kept in `path`. A missing file is created with a new token, readable by its owner
// only (0600). An existing one is refused when anyone but its owner may read or write it, when
// it is not a regular file (a link is not followed), or when its first line is not a token
// (16 to 256 printable characters without spaces). Errors are whole sentences naming the file.
zarvo::expected<TokenFile, std::string> load_or_create_token(const std::filesystem::path& path);

// Whether `given` is `expected`, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view expected);

// The names a request may give in its Host header and a browser in its Origin: the machine's
// (loopback names, host names, interface addresses) and the user's own (--allow-host), on the
// port the server listens on, and exact origins the user allows (--allow-origin: a TLS proxy).
class Access {
  public:
    Access(std::vector<std::string> names, std::uint16_t port,
           std::vector<std::string> extra_origins = {});

    // A Host header: an allowed name (any case, a final dot ignored, an IPv6 address in
    // brackets), alone or with a port made of digits only.
    bool allows_host(std::string_view host) const;

    // An Origin header: absent (a client that is not a browser) or exactly "http://" with an
    // allowed name and this server's port (none stands for 80), or one of the extra origins.
    bool allows_origin(std::string_view origin, bool present) const;

  private:
    bool allowed_name(std::string_view name) const;

    std::vector<std::string> names_;  // lower case, without a final dot or brackets
    std::uint16_t port_;
    std::vector<std::string> extra_origins_;  // lower case, without a final slash
};

// The machine's own names for the Host allow-list: the loopback names and addresses always; its
// host name (and NAME.local); the addresses of its interfaces when the server listens on every
// address, else the listening address.
std::vector<std::string> machine_names(std::string_view listen_address, bool every_address);

// Slows down a client address that keeps failing to authenticate: after the first few
// failures each try waits longer, doubling up to a ceiling; a success forgets the address.
// Keeps at most `capacity` addresses (the least recently failed go first).
class FailedAttempts {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FailedAttempts(std::size_t capacity = 1024) : capacity_(capacity) {}

    // How long the next attempt from `address` must wait, from `now`.
    Clock::duration wait(const std::string& address, Clock::time_point now) const;
    void failed(const std::string& address, Clock::time_point now);
    void succeeded(const std::string& address);

    static constexpr unsigned kFree = 3;  // failures before any wait
    static constexpr auto kFirstWait = std::chrono::milliseconds(250);
    static constexpr auto kLongestWait = std::chrono::seconds(10);

  private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point last;
    };
    std::size_t capacity_;
    std::map<std::string, Record> records_;
};

}  // namespace vizizaru::serve
