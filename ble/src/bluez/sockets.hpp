#pragma once
// The sockets BlueZ hands out for a characteristic (AcquireNotify, AcquireWrite): one read per
// notification and one write per value, with no D-Bus message for either. A notification
// socket is read where its subscriber runs (handed over to a reader there); the loop thread
// watches a write socket for its hang-up; writes go out from whichever thread makes them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace ble::bluez {

class Socket {
  public:
    // Takes ownership of `fd`. `mtu` is the link's ATT MTU as BlueZ returned it.
    Socket(int fd, std::uint16_t mtu, std::string device, std::string characteristic);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The largest value one write or notification carries: the MTU less the ATT header.
    std::size_t largest_value() const { return mtu_ > 3 ? mtu_ - 3u : 0u; }
    std::uint16_t mtu() const { return mtu_; }
    const std::string& device() const { return device_; }
    const std::string& characteristic() const { return characteristic_; }
    int fd() const;  // -1 once closed

    enum class Sent { Done, Full, Closed, TooLong };
    // One value as one message, without waiting. Any thread.
    Sent send(const std::vector<std::uint8_t>& value);
    enum class Read { Value, Nothing, Ended };
    // One notification, without waiting; `Ended` once BlueZ has closed its end (the link is
    // gone) or the socket was closed here. The reader's thread.
    Read receive(std::vector<std::uint8_t>& value);
    // Any thread; idempotent. A socket handed over is only shut down: its reader wakes to the
    // end and closes the descriptor on its own thread.
    void close();

    // Hands the descriptor over to a reader on another thread, which closes it when done (and
    // says so first, with `reader_done`). -1 when the socket is already closed.
    int hand_over();
    void reader_done();
    // Whether the socket was closed here, which is no news about the link.
    bool closed_here() const;
    // A duplicate of the descriptor, for a wait elsewhere on its readiness (the caller closes
    // it); -1 when closed.
    int duplicate() const;

    std::uint64_t watch = 0;  // the loop's watch of it (loop thread)

  private:
    mutable std::mutex lock_;
    int fd_;
    bool handed_over_ = false;
    bool closed_here_ = false;
    const std::uint16_t mtu_;
    const std::string device_;
    const std::string characteristic_;
};

using SocketPtr = std::shared_ptr<Socket>;

// How the writes to each characteristic go, and the sockets held, by characteristic path.
class Sockets {
  public:
    Sockets() = default;
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    ~Sockets();  // closes what is left, which ends the readers of sockets handed over
    enum class Route {
        Untried,    // nobody asked for a socket yet: the caller now does (AcquireWrite)
        Acquiring,  // someone asked: the caller waits for `wake`
        Socket,     // through `socket`
        Bus,        // through WriteValue
    };
    struct WriteRoute {
        Route route;
        SocketPtr socket;
    };
    // Any thread. Untried becomes Acquiring for the one caller that sees it; a caller that
    // sees Acquiring with a `wake` is woken once the route is settled.
    WriteRoute write_route(const std::string& characteristic, const OneShotPtr<>& wake);
    // The route once settled: through `socket`, or (without one) through the bus. False when
    // the link ended meanwhile (the socket is then closed).
    bool settle_write(const std::string& characteristic, SocketPtr socket);
    // A route never asked for: through the bus from the start (sockets turned off, or the
    // characteristic offers none).
    void use_bus(const std::string& characteristic);

    void add_notify(SocketPtr socket);
    SocketPtr notify_socket(const std::string& characteristic) const;

    // Forgets every socket and route of `device` (the link ended): a new link asks again.
    // Gives the sockets for the loop to stop watching and close.
    std::vector<SocketPtr> take_device(const std::string& device);
    std::vector<SocketPtr> take_all();

  private:
    struct Write {
        Route route = Route::Untried;
        SocketPtr socket;
        std::vector<OneShotPtr<>> waiting;
    };
    static bool of_device(const std::string& path, const std::string& device);
    void wake_all(Write& w);

    mutable std::mutex lock_;
    std::map<std::string, Write> writes_;
    std::map<std::string, SocketPtr> notifies_;
};

}  // namespace ble::bluez
