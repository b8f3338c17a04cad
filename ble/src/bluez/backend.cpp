#include "backend.hpp"

#include <cctype>

#include "ble/one_shot.hpp"

namespace ble::bluez {

asio::awaitable<Result<void>> invoke(BackendPtr backend, CallSpec spec) {
    co_await throw_if_abandoned();
    auto outcome = one_shot<Result<void>>();
    backend->loop.post([spec = std::move(spec), outcome](Loop& loop) mutable {
        loop.call(
            spec.path, spec.interface, spec.method, spec.args, spec.timeout,
            [outcome](Result<void> r) { outcome->set(std::move(r)); }, nullptr,
            std::move(spec.tolerated));
    });
    auto answer = co_await outcome->wait();
    co_return std::move(*answer);
}

std::string short_name(const Uuid& uuid) {
    const std::string tail = "-0000-1000-8000-00805f9b34fb";
    if (uuid.size() != 36 || uuid.compare(0, 4, "0000") != 0 || uuid.compare(8, 28, tail) != 0)
        return uuid;
    std::string out = uuid.substr(4, 4);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Reads every notification waiting on a socket of AcquireNotify (loop thread). Its end is the
// end of the link: BlueZ closes it when the device goes.
namespace {

void read_notifications(Backend* b, const SocketPtr& socket) {
    std::vector<std::uint8_t> value;
    for (;;) {
        switch (socket->receive(value)) {
            case Socket::Read::Value:
                b->model.deliver(socket->characteristic(), value);
                continue;
            case Socket::Read::Nothing:
                return;
            case Socket::Read::Ended:
                b->trace("the socket of " + socket->characteristic() + " ended: the link is gone");
                b->model.lose_link(socket->device());
                return;
        }
    }
}

}  // namespace

asio::awaitable<Result<SocketPtr>> acquire(BackendPtr backend, std::string characteristic,
                                           std::string device, bool notify) {
    auto outcome = one_shot<Result<void>>();
    auto got = std::make_shared<SocketPtr>();
    Backend* b = backend.get();
    // Posted before any wait, so that a write route in Acquiring is always settled.
    backend->loop.post([b, backend, characteristic, device, notify, outcome, got](Loop& loop) {
        auto options = [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; };
        auto reply = [b, characteristic, device, notify, got, &loop](sdbus::MethodReply& r) {
            sdbus::UnixFd fd;
            std::uint16_t mtu = 0;
            r >> fd >> mtu;
            auto socket = std::make_shared<Socket>(fd.release(), mtu, device, characteristic);
            auto d = b->model.device(device);
            if (!d || !d->connected) return;  // the link went meanwhile: the socket closes
            std::weak_ptr<Socket> weak = socket;
            if (notify) {
                socket->watch = loop.watch(socket->fd(), POLLIN, [b, weak](short) {
                    if (auto s = weak.lock()) read_notifications(b, s);
                });
                b->sockets.add_notify(socket);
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
            if (r && !*got) r = fail(Failure::Kind::NotConnected);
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
    if (!*answer) co_return unexpected<Failure>(answer->error());
    co_return *got;
}

}  // namespace ble::bluez
