/*
 * Backs the server's admission checks with plain functions over strings, files and times. Host and
 * Origin headers are cut by split_host and reduced by plain_name, so they compare with the names
 * Access keeps in the same lower-case form, without brackets or a final dot. A token is drawn from
 * the kernel's randomness, written once to a private file and read back on later runs, and
 * same_token compares it. FailedAttempts keeps one record per failing address in a bounded map
 * that wait reads and that failed and succeeded change.
 */
#include "serve/access.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vizizaru::serve {
namespace {

// Only ASCII letters change; any other byte, UTF-8 included, is kept as it is, and no locale
// affects the result.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty text does not count as digits, so an empty port after a colon is refused.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "name", "NAME.", "[::1]" → "name", "name", "::1".
std::string plain_name(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // The dot is dropped only when something remains, so "." stays ".".
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return lower(name);
}

// Splits "name:port" and "[v6]:port"; the port is empty when none is given. False when the
// text cannot be a host (empty, an unclosed bracket, a bare IPv6 address with colons).
bool split_host(std::string_view text, std::string_view& name, std::string_view& port) {
    // The port is cleared first, so a return with a name alone leaves it empty. "[::1]:8470" gives
    // the name "[::1]" with its brackets and the port "8470". "[::1]x" is refused.
    port = {};
    if (text.empty()) return false;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        name = text.substr(0, close + 1);
        const auto rest = text.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        port = rest.substr(1);
        return true;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        name = text;
        return true;
    }
    // A second colon means an unbracketed IPv6 address such as "::1", which is refused.
    if (text.find(':', colon + 1) != std::string_view::npos) return false;
    name = text.substr(0, colon);
    port = text.substr(colon + 1);
    // ":80" has an empty name and is refused.
    return !name.empty();
}

// Only the bytes 33 to 126 pass, whether char is signed or not. Space, control bytes and anything
// from 127 up are refused.
bool valid_token(std::string_view token) {
    return token.size() >= 16 && token.size() <= 256 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
}

std::string error_text(int error) {
    return std::strerror(error);
}

}  // namespace

zarvo::expected<std::string, std::string> new_token() {
    std::array<unsigned char, 16> bits{};
    std::size_t got = 0;
    while (got < bits.size()) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop carries on
        // from `got`.
        const auto n = ::getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return zarvo::unexpected("cannot make a token: " + error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    unsigned buffer = 0;
    int held = 0;
    for (unsigned char byte : bits) {
        // Bits shift out of the top of the unsigned, which is defined behaviour. Only the low
        // `held` bits are read, and there are never more than 13 of them.
        buffer = (buffer << 8) | byte;
        held += 8;
        // Worked example: 16 bytes are 128 bits. The loop takes out 21 six-bit groups, which is
        // 126 bits, and leaves 2.
        while (held >= 6) {
            held -= 6;
            token += kDigits[(buffer >> held) & 0x3F];
        }
    }
    // The 2 leftover bits are shifted up by four, with zeros below them, to make the 22nd
    // character.
    if (held > 0) token += kDigits[(buffer << (6 - held)) & 0x3F];
    return token;
}

zarvo::expected<TokenFile, std::string> load_or_create_token(const std::filesystem::path& path) {
    const std::string name = path.string();
    // With O_NOFOLLOW, opening a symbolic link fails with ELOOP, which is reported below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        auto token = new_token();
        if (!token) return zarvo::unexpected(token.error());
        // With O_EXCL, a file that has appeared since the first open makes this fail instead of
        // being overwritten.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return zarvo::unexpected(
                fmt::format("cannot create the token file {}: {}", name, error_text(errno)));
        const std::string line = *token + "\n";
        // A short write counts as a failure, and fsync must succeed before the file counts as
        // written.
        const bool written =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            ::fsync(fd) == 0;
        // errno is saved before close, which could change it.
        const int error = errno;
        ::close(fd);
        if (!written) {
            ::unlink(path.c_str());
            return zarvo::unexpected(
                fmt::format("cannot write the token file {}: {}", name, error_text(error)));
        }
        return TokenFile{*token, true};
    }
    if (fd < 0) {
        if (errno == ELOOP)
            return zarvo::unexpected(
                fmt::format("the token file {} is a symbolic link; give the file itself", name));
        return zarvo::unexpected(
            fmt::format("cannot read the token file {}: {}", name, error_text(errno)));
    }
    struct stat st {};
    // fstat works on the open descriptor, so the file checked is the one read. A directory or FIFO
    // is refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return zarvo::unexpected(fmt::format("the token file {} is not a regular file", name));
    }
    // Any group or other permission bit refuses the file. Mode 0644 leaves 044 and is refused,
    // while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return zarvo::unexpected(fmt::format(
            "the token file {} can be read or changed by others (mode {:04o}); make it private "
            "with: chmod 600 {}",
            name, st.st_mode & 07777, name));
    }
    std::string text;
    std::array<char, 512> buffer{};
    for (;;) {
        // An interrupted read is retried. End of file or any other error stops the read with what
        // has been gathered so far.
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // At most one 512-byte read past 4096 is kept.
        if (text.size() > 4096) break;  // a token is one short line
    }
    ::close(fd);
    const auto end = text.find('\n');
    // With no newline, npos takes the whole text. A line ending in CR LF yields the token without
    // its CR.
    std::string token = text.substr(0, end);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (!valid_token(token))
        return zarvo::unexpected(fmt::format(
            "the token file {} holds no token: its first line must be 16 to 256 printable "
            "characters without spaces",
            name));
    return TokenFile{std::move(token), false};
}

bool same_token(std::string_view given, std::string_view expected) {
    // Every byte of the longer text is looked at whatever matches, and the lengths too.
    const std::size_t n = std::max(given.size(), expected.size());
    // A difference in length starts diff at 1, so "abc" against "abc\0" differs even though the
    // missing byte reads as 0.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    // An empty expected token matches nothing, not even an empty one given.
    return diff == 0 && !expected.empty();
}

Access::Access(std::vector<std::string> names, std::uint16_t port,
               std::vector<std::string> extra_origins)
    : port_(port) {
    for (const auto& n : names) names_.push_back(plain_name(n));
    for (auto& o : extra_origins) {
        auto origin = lower(o);
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        extra_origins_.push_back(std::move(origin));
    }
}

bool Access::allowed_name(std::string_view name) const {
    const auto plain = plain_name(name);
    // The search is linear; duplicate names are harmless.
    return std::find(names_.begin(), names_.end(), plain) != names_.end();
}

bool Access::allows_host(std::string_view host) const {
    std::string_view name, port;
    if (!split_host(host, name, port)) return false;
    // A name shorter than the header means a port part was present. "name:" and "name:x" are
    // refused, while "[::1]" is whole.
    if (name.size() < host.size() && !all_digits(port)) return false;  // "name:" or "name:x"
    return allowed_name(name);
}

bool Access::allows_origin(std::string_view origin, bool present) const {
    if (!present) return true;
    const auto lowered = lower(origin);
    if (std::find(extra_origins_.begin(), extra_origins_.end(), lowered) != extra_origins_.end())
        return true;
    constexpr std::string_view kScheme = "http://";
    // Any other scheme, https included, passes only as an extra origin.
    if (!std::string_view(lowered).starts_with(kScheme)) return false;
    std::string_view name, port;
    const auto authority = std::string_view(lowered).substr(kScheme.size());
    if (!split_host(authority, name, port)) return false;
    if (name.find('/') != std::string_view::npos) return false;
    if (name.size() < authority.size() && !all_digits(port)) return false;
    const std::string ours = std::to_string(port_);
    if (port.empty() ? port_ != 80 : port != ours) return false;
    return allowed_name(name);
}

std::vector<std::string> machine_names(std::string_view listen_address, bool every_address) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1", "localhost.localdomain"};
    std::array<char, 256> host{};
    // Passing size - 1 into a zeroed array keeps a terminating NUL even if the name is cut short.
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
        names.emplace_back(host.data());
        names.push_back(std::string(host.data()) + ".local");
    }
    if (!every_address) {
        names.emplace_back(listen_address);
        return names;
    }
    ifaddrs* list = nullptr;
    // When the interfaces cannot be listed, only the fixed names and host names are allowed.
    if (::getifaddrs(&list) != 0) return names;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, NI_MAXHOST> text{};
        // getnameinfo needs the length that matches the address family.
        const socklen_t size =
            family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        if (::getnameinfo(a->ifa_addr, size, text.data(), text.size(), nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        std::string address(text.data());
        // A link-local IPv6 address comes with its interface ("fe80::1%eth0"); a browser
        // never names one that way in a Host header.
        if (const auto percent = address.find('%'); percent != std::string::npos)
            address.resize(percent);
        names.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return names;
}

FailedAttempts::Clock::duration FailedAttempts::wait(const std::string& address,
                                                     Clock::time_point now) const {
    const auto it = records_.find(address);
    if (it == records_.end() || it->second.failures < kFree) return Clock::duration::zero();
    Clock::duration wait = kFirstWait;
    // Worked example: 3 failures wait 250 ms, 4 wait 500 ms, 5 wait 1 s, and 9 would reach 16 s
    // but are capped at 10 s. The doubling stops at the ceiling, so a large count cannot overflow.
    for (unsigned i = kFree; i < it->second.failures && wait < kLongestWait; ++i) wait *= 2;
    wait = std::min<Clock::duration>(wait, kLongestWait);
    // The wait runs from the last failure, and only the part still left is returned.
    const auto until = it->second.last + wait;
    return until > now ? until - now : Clock::duration::zero();
}

void FailedAttempts::failed(const std::string& address, Clock::time_point now) {
    // With capacity 0 nothing is kept, so wait always returns zero.
    if (capacity_ == 0) return;
    auto it = records_.find(address);
    if (it == records_.end()) {
        // Eviction happens only to make room for a new address. It removes the record with the
        // oldest last failure, found by a linear scan.
        if (records_.size() >= capacity_) {
            auto oldest = std::min_element(
                records_.begin(), records_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            records_.erase(oldest);
        }
        it = records_.emplace(address, Record{}).first;
    }
    ++it->second.failures;
    it->second.last = now;
}

void FailedAttempts::succeeded(const std::string& address) {
    records_.erase(address);
}

}  // namespace vizizaru::serve
