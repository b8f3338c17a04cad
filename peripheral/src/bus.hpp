#pragma once
// The D-Bus system bus, dispatched from an Asio io_context. Every D-Bus callback (the method
// handlers of our objects, replies, signals) runs on the thread that runs the context, which
// is also where the gimbal and its timers run: the program has one thread and no locks.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ble/asio.hpp"
#include "zarvo/expected.hpp"

namespace zarvo::peripheral {

class Bus {
  public:
    using Reply = expected<sdbus::MethodReply, std::string>;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
    static expected<std::unique_ptr<Bus>, std::string> open(asio::any_io_executor executor);

    Bus(asio::any_io_executor executor, std::unique_ptr<sdbus::IConnection> connection);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    sdbus::IConnection& connection() { return *connection_; }

    // Dispatches the bus until `stop`; returns why it ended early when the bus failed.
    asio::awaitable<std::string> run();
    void stop();

    // Messages sent outside a D-Bus callback may leave output queued; this makes the
    // dispatcher look again at what it waits for.
    void kick();

    // A method call; the reply, or the D-Bus error as "name: message".
    asio::awaitable<Reply> call(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& method,
                                std::function<void(sdbus::MethodCall&)> args = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

    [[nodiscard]] sdbus::Slot match(const std::string& rule,
                                    std::function<void(sdbus::Message&)> handler);

  private:
    sdbus::IProxy& proxy(const std::string& destination, const std::string& path);

    asio::any_io_executor executor_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies_;
    asio::steady_timer wake_;
    bool stopping_ = false;
};

}  // namespace zarvo::peripheral
