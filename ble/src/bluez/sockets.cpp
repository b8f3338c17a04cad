/*
 * Wraps the descriptors BlueZ hands out for a characteristic, and tracks for each characteristic
 * path how its writes go and which notification socket is held. A Socket guards its descriptor
 * with its own mutex, so send, receive, close and hand_over may come from different threads. Once
 * a socket is handed over, close only shuts the descriptor down, and the reader calls reader_done
 * before it closes the descriptor itself. Sockets moves each write route from Untried to Acquiring
 * and then to Socket or Bus, waking waiters when the route settles. take_device and take_all give
 * the sockets back for closing.
 */
#include "sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ble::bluez {

Socket::Socket(int fd, std::uint16_t mtu, std::string device, std::string characteristic)
    : fd_(fd), mtu_(mtu), device_(std::move(device)), characteristic_(std::move(characteristic)) {}

// Closes through close(), so a descriptor that was handed over is only shut down here and is left
// for its reader to close.
Socket::~Socket() {
    close();
}

int Socket::fd() const {
    std::lock_guard g(lock_);
    return fd_;
}

// closed_here_ is set even for a socket that was handed over, so every later send, receive,
// hand_over and duplicate refuses it. In that case fd_ keeps its number until reader_done clears
// it.
void Socket::close() {
    std::lock_guard g(lock_);
    if (fd_ < 0) return;
    closed_here_ = true;
    if (handed_over_) {
        ::shutdown(fd_, SHUT_RDWR);  // the reader owns the descriptor: it wakes and closes it
        return;
    }
    ::close(fd_);
    fd_ = -1;
}

// Refused once closed here, so a reader never receives a descriptor that close has already
// released or shut down. After this, close no longer closes the descriptor.
int Socket::hand_over() {
    std::lock_guard g(lock_);
    if (fd_ < 0 || closed_here_) return -1;
    handed_over_ = true;
    return fd_;
}

// The reader calls this before it closes the descriptor, so fd() and later calls see -1 rather
// than a number the kernel may reuse.
void Socket::reader_done() {
    std::lock_guard g(lock_);
    fd_ = -1;
}

bool Socket::closed_here() const {
    std::lock_guard g(lock_);
    return closed_here_;
}

// Taken under the lock, so the descriptor cannot be closed between the check and fcntl. The copy
// is close-on-exec and gets the lowest free number.
int Socket::duplicate() const {
    std::lock_guard g(lock_);
    if (fd_ < 0 || closed_here_) return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

// The size check needs no lock because mtu_ is const. With an MTU of 23 the largest value is 20
// bytes, so a 21-byte value returns TooLong without touching the descriptor.
Socket::Sent Socket::send(const std::vector<std::uint8_t>& value) {
    // BlueZ sends what one read of its end gives as one write without response: a longer
    // value would be refused by the link, or cut, with nobody told.
    if (value.size() > largest_value()) return Sent::TooLong;
    std::lock_guard g(lock_);  // the descriptor stays this socket's while it is used
    if (fd_ < 0 || closed_here_) return Sent::Closed;
    for (;;) {
        // MSG_DONTWAIT turns a full buffer into Full instead of a block. MSG_NOSIGNAL turns a peer
        // hang-up into an error (reported as Closed) instead of SIGPIPE.
        auto n = ::send(fd_, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return Sent::Done;
        if (errno == EINTR) continue;
        // Full leaves the socket open and usable; every other errno is reported as Closed.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::Full;
        return Sent::Closed;
    }
}

// With an MTU of 23 the buffer is first sized to 24 bytes; a 10-byte notification then shrinks it
// to 10.
Socket::Read Socket::receive(std::vector<std::uint8_t>& value) {
    std::lock_guard g(lock_);
    if (fd_ < 0 || closed_here_) return Read::Ended;
    // One notification per message; room for the largest the MTU allows, and then some, so
    // that a longer one shows as cut rather than passing as whole.
    value.resize(static_cast<std::size_t>(mtu_) + 1);
    for (;;) {
        auto n = ::recv(fd_, value.data(), value.size(), MSG_DONTWAIT);
        if (n > 0) {
            value.resize(static_cast<std::size_t>(n));
            return Read::Value;
        }
        // Zero bytes means the other end closed, or the descriptor was shut down by close after
        // hand_over.
        if (n == 0) return Read::Ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::Nothing;
        return Read::Ended;
    }
}

// Each socket is closed after the lock is released, because take_all returns only once it has
// emptied both maps.
Sockets::~Sockets() {
    for (auto& s : take_all()) s->close();
}

// Matches only a strict child path: with device "/a/dev", "/a/dev/c1" matches, while "/a/dev"
// itself and "/a/dev2/c1" do not, since the character after the prefix must be '/'.
bool Sockets::of_device(const std::string& path, const std::string& device) {
    return path.size() > device.size() && path.compare(0, device.size(), device) == 0 &&
           path[device.size()] == '/';
}

void Sockets::wake_all(Write& w) {
    signal_all(w.waiting);
}

// operator[] creates an Untried entry for a path never seen, so the first caller for any path gets
// Untried and must then call settle_write or use_bus. Waiters are only added while the route is
// Acquiring.
Sockets::WriteRoute Sockets::write_route(const std::string& characteristic,
                                         const OneShotPtr<>& wake) {
    std::lock_guard g(lock_);
    auto& w = writes_[characteristic];
    switch (w.route) {
        case Route::Untried:
            w.route = Route::Acquiring;
            return {Route::Untried, nullptr};
        case Route::Acquiring:
            if (wake) add_waiter(w.waiting, wake);
            return {Route::Acquiring, nullptr};
        case Route::Socket:
        case Route::Bus:
            break;
    }
    return {w.route, w.socket};
}

// Accepted only while the route is Acquiring. If take_device or take_all erased the entry
// meanwhile, or use_bus settled it, a non-null socket is closed. A null socket settles the route
// on the bus.
bool Sockets::settle_write(const std::string& characteristic, SocketPtr socket) {
    std::lock_guard g(lock_);
    auto it = writes_.find(characteristic);
    if (it == writes_.end() || it->second.route != Route::Acquiring) {
        // The link ended while BlueZ answered: this socket belongs to no link of ours.
        if (socket) socket->close();
        return false;
    }
    it->second.route = socket ? Route::Socket : Route::Bus;
    it->second.socket = std::move(socket);
    wake_all(it->second);
    return true;
}

// Overrides whatever state the route was in, dropping any held write socket without closing it,
// and wakes the waiters.
void Sockets::use_bus(const std::string& characteristic) {
    std::lock_guard g(lock_);
    auto& w = writes_[characteristic];
    w.route = Route::Bus;
    w.socket.reset();
    wake_all(w);
}

// A second socket for the same characteristic replaces the first, and the first is closed.
void Sockets::add_notify(SocketPtr socket) {
    std::lock_guard g(lock_);
    auto& slot = notifies_[socket->characteristic()];
    if (slot) slot->close();
    slot = std::move(socket);
}

SocketPtr Sockets::notify_socket(const std::string& characteristic) const {
    std::lock_guard g(lock_);
    auto it = notifies_.find(characteristic);
    return it == notifies_.end() ? nullptr : it->second;
}

// Waiters are woken before their entry is erased, so none is left waiting on a route that no
// longer exists. The next write_route for that path starts again at Untried.
std::vector<SocketPtr> Sockets::take_device(const std::string& device) {
    std::lock_guard g(lock_);
    std::vector<SocketPtr> out;
    for (auto it = writes_.begin(); it != writes_.end();) {
        if (!of_device(it->first, device)) {
            ++it;
            continue;
        }
        if (it->second.socket) out.push_back(it->second.socket);
        wake_all(it->second);
        it = writes_.erase(it);
    }
    for (auto it = notifies_.begin(); it != notifies_.end();) {
        if (!of_device(it->first, device)) {
            ++it;
            continue;
        }
        out.push_back(it->second);
        it = notifies_.erase(it);
    }
    return out;
}

// Empties both maps in one locked pass and wakes every write route's waiters. The caller closes
// the returned sockets.
std::vector<SocketPtr> Sockets::take_all() {
    std::lock_guard g(lock_);
    std::vector<SocketPtr> out;
    for (auto& [path, w] : writes_) {
        if (w.socket) out.push_back(w.socket);
        wake_all(w);
    }
    for (auto& [path, s] : notifies_) out.push_back(s);
    writes_.clear();
    notifies_.clear();
    return out;
}

}  // namespace ble::bluez
