#include "platform/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace platform::console {
namespace {

struct Sink {
    int fd;
    std::mutex lock;
    std::atomic<bool> closed{false};
};

Sink out_sink{STDOUT_FILENO};
Sink err_sink{STDERR_FILENO};

std::mutex hook_lock;
std::function<void(Stream, int)>& hook() {
    // Never destroyed: a background thread may still write while the process exits.
    static auto* h = new std::function<void(Stream, int)>;
    return *h;
}

Sink& sink(Stream s) {
    return s == Stream::out ? out_sink : err_sink;
}

// Returns 0 when all was written or the stream was already closed, else the errno that closed
// it now.
int write_all(Sink& s, std::string_view bytes) {
    std::lock_guard g(s.lock);
    if (s.closed.load(std::memory_order_relaxed)) return 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(s.fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor shared with a program that made it non-blocking: wait until it drains.
            pollfd p{s.fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            continue;
        }
        const int error = errno;
        s.closed.store(true, std::memory_order_relaxed);
        return error;
    }
    return 0;
}

void write(Stream stream, std::string_view bytes) {
    const int error = write_all(sink(stream), bytes);
    if (error == 0 || error == EIO) return;
    std::function<void(Stream, int)> h;
    {
        std::lock_guard g(hook_lock);
        h = hook();
    }
    if (h) h(stream, error);
}

void write_line(Stream stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write(stream, line);
}

}  // namespace

void out(std::string_view text) {
    write_line(Stream::out, text);
}
void err(std::string_view text) {
    write_line(Stream::err, text);
}
void err_text(std::string_view text) {
    write(Stream::err, text);
}

bool is_open(Stream stream) {
    return !sink(stream).closed.load(std::memory_order_relaxed);
}

void on_closed_output(std::function<void(Stream, int)> h) {
    std::lock_guard g(hook_lock);
    hook() = std::move(h);
}

}  // namespace platform::console
