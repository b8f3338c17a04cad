/*
 * Carries the awaitable calls of the BlueZ backend over to the backend's loop and brings back
 * their answers. Each call posts a closure to the loop, which issues the D-Bus call there and sets
 * a one-shot slot that the calling coroutine waits on, so the answer resumes the caller on its own
 * executor. acquire asks BlueZ for a notify or write socket. Notify sockets are later read by
 * read_socket on the subscriber's executor through read_on, and write sockets are watched on the
 * loop for a hang-up. Either way, a socket that ends from the other side makes the model lose that
 * device's link.
 */
#include "backend.hpp"

#include <unistd.h>

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/one_shot.hpp"

namespace ble::bluez {

asio::awaitable<Result<void>> invoke(BackendPtr backend, CallSpec spec) {
    // Checked first so that a call raced away before it starts posts nothing to the loop.
    co_await throw_if_abandoned();
    auto outcome = one_shot<Result<void>>();
    // mutable so that spec's parts, tolerated among them, can be moved into the call on the loop's
    // thread.
    backend->loop.post([spec = std::move(spec), outcome](Loop& loop) mutable {
        loop.call(
            spec.path, spec.interface, spec.method, spec.args, spec.timeout,
            [outcome](Result<void> r) { outcome->set(std::move(r)); }, nullptr,
            std::move(spec.tolerated));
    });
    auto answer = co_await outcome->wait();
    co_return std::move(*answer);
}

// Gives the short form of a SIG-based UUID for traces: 0000fff0-0000-1000-8000-00805f9b34fb
// becomes "FFF0", while any other length, prefix or tail returns the input unchanged.
std::string short_name(const Uuid& uuid) {
    const std::string tail = "-0000-1000-8000-00805f9b34fb";
    if (uuid.size() != 36 || uuid.compare(0, 4, "0000") != 0 || uuid.compare(8, 28, tail) != 0)
        return uuid;
    std::string out = uuid.substr(4, 4);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Holds the backend only weakly, so a reader waiting on its socket does not keep the backend
// alive; it stops on a wait error, a gone backend or the socket's end.
asio::awaitable<void> read_socket(std::weak_ptr<Backend> weak, SocketPtr socket,
                                  asio::posix::stream_descriptor descriptor) {
    // Said before the descriptor closes, however the reader ends (its executor may drop it).
    struct Done {
        Socket& socket;
        ~Done() { socket.reader_done(); }
    } done{*socket};
    // One buffer, refilled by each receive and reused across reads.
    std::vector<std::uint8_t> value;
    bool ended = false;
    while (!ended) {
        // Asio watches the descriptor edge-triggered: each wake-up reads until nothing is left.
        auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        // Locked afresh on each wake-up, since the backend may go while the reader waits.
        const BackendPtr b = weak.lock();
        if (ec || !b) break;
        for (bool more = true; more;) {
            switch (socket->receive(value)) {
                case Socket::Read::Value:
                    b->model.deliver(socket->characteristic(), value);
                    break;
                case Socket::Read::Nothing:
                    more = false;
                    break;
                case Socket::Read::Ended:
                    more = false;
                    ended = true;
                    if (socket->closed_here()) break;  // ours: the link's end is told elsewhere
                    b->trace("the socket of " + socket->characteristic() +
                             " ended: the link is gone");
                    // lose_link is run on the loop's thread, not on the reader's executor.
                    b->loop.post([raw = b.get(), device = socket->device()](Loop&) {
                        raw->model.lose_link(device);
                    });
                    break;
            }
        }
    }
}

}  // namespace

// Moves the socket's descriptor into a detached reader coroutine on `executor`. It returns false
// when the socket has no descriptor to hand over, or when registering it throws; in that case the
// reader is marked done and the descriptor is closed here.
bool read_on(const asio::any_io_executor& executor, const BackendPtr& backend,
             const SocketPtr& socket) {
    const int fd = socket->hand_over();
    if (fd < 0) return false;
    try {
        asio::posix::stream_descriptor descriptor(executor, fd);
        asio::co_spawn(executor, read_socket(backend, socket, std::move(descriptor)),
                       asio::detached);
        return true;
    } catch (const std::exception&) {
        socket->reader_done();
        ::close(fd);
        return false;
    }
}

// Returns once the write socket has room or the deadline passes, reporting nothing either way, so
// the caller's next write finds out which. The descriptor from duplicate() belongs to the local
// stream_descriptor and is closed when this returns.
asio::awaitable<void> until_writable(SocketPtr socket,
                                     std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const int fd = socket->duplicate();
    if (fd < 0) co_return;  // closed: the next write says so
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor descriptor(executor, fd);
    asio::steady_timer timer(executor, deadline);
    // (Named before the co_await: the g++ 12 caveat, ble/one_shot.hpp.)
    auto writable = descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
    auto late = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(writable) || std::move(late));
}

// The socket is built in the reply handler and passed back through `got`, while the slot carries
// only success or failure.
asio::awaitable<Result<SocketPtr>> acquire(BackendPtr backend, std::string characteristic,
                                           std::string device, bool notify) {
    auto outcome = one_shot<Result<void>>();
    auto got = std::make_shared<SocketPtr>();
    Backend* b = backend.get();
    // Posted before any wait, so that a write route in Acquiring is always settled.
    backend->loop.post([b, backend, characteristic, device, notify, outcome, got](Loop& loop) {
        // Both Acquire methods take an options dictionary; an empty one is sent.
        auto options = [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; };
        auto reply = [b, characteristic, device, notify, got, &loop](sdbus::MethodReply& r) {
            sdbus::UnixFd fd;
            std::uint16_t mtu = 0;
            // The reply is the descriptor and the MTU; release() hands ownership of the descriptor
            // to the Socket.
            r >> fd >> mtu;
            auto socket = std::make_shared<Socket>(fd.release(), mtu, device, characteristic);
            auto d = b->model.device(device);
            if (!d || !d->connected) return;  // the link went meanwhile: the socket closes
            std::weak_ptr<Socket> weak = socket;
            if (notify) {
                b->sockets.add_notify(socket);  // read where the subscriber runs (read_on)
            } else {
                // Nothing to read; a hang-up says the link is gone before the next write does.
                socket->watch = loop.watch(socket->fd(), 0, [b, weak](short) {
                    auto s = weak.lock();
                    if (!s) return;
                    b->trace("the socket of " + s->characteristic() + " ended: the link is gone");
                    b->model.lose_link(s->device());
                });
            }
            *got = std::move(socket);
        };
        auto done = [b, characteristic, notify, outcome, got, &loop](Result<void> r) {
            // A successful call that left no socket (the link went before the reply was handled)
            // reports NotConnected.
            if (r && !*got) r = fail(Failure::Kind::NotConnected);
            // For a write socket, settle_write is told the outcome; if it returns false although a
            // socket was obtained, the hang-up watch is removed and the result becomes
            // NotConnected.
            if (!notify && !b->sockets.settle_write(characteristic, r ? *got : nullptr) && *got) {
                loop.unwatch((*got)->watch);
                if (r) r = fail(Failure::Kind::NotConnected);
            }
            outcome->set(std::move(r));
        };
        loop.call(characteristic, kCharacteristicInterface,
                  notify ? "AcquireNotify" : "AcquireWrite", options, b->options.call_timeout,
                  std::move(done), std::move(reply));
    });
    auto answer = co_await outcome->wait();
    // The error is copied out; on success `got` holds the socket set by the reply handler.
    if (!*answer) co_return unexpected<Failure>(answer->error());
    co_return *got;
}

}  // namespace ble::bluez
