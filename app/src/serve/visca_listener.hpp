#pragma once
// The sockets PTZ controllers talk to: framed datagrams (usually UDP 52381), raw datagrams
// (usually UDP 1259) and raw messages over TCP (usually 5678), on the server's executor. Every
// UDP socket reads both forms and answers each datagram in its own form, to the address and port
// it came from. Each controller (a sender's address and port, or a TCP connection) is one client
// of the hub. No authentication exists in this protocol: only senders inside the allow-list get
// an answer, and the command line insists on one beyond loopback.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ble/asio.hpp"
#include "serve/cidr.hpp"
#include "serve/endpoint.hpp"
#include "serve/hub.hpp"
#include "serve/visca_camera.hpp"
#include "zarvo/expected.hpp"

namespace vizizaru::serve {

// Bounds that keep a flood from growing the server.
inline constexpr std::size_t kViscaControllers = 32;  // datagram senders remembered at once
inline constexpr std::size_t kViscaConnections = 16;  // TCP connections at once
inline constexpr auto kViscaForget = std::chrono::seconds(60);  // a silent sender is forgotten

struct ViscaSettings {
    std::optional<Endpoint> framed;   // UDP
    std::optional<Endpoint> raw_udp;  // UDP
    std::optional<Endpoint> raw_tcp;  // TCP
    // Who may talk; empty: anyone who reaches the sockets (only allowed on loopback).
    std::vector<Cidr> allow;
    visca::Settings camera;

    bool any() const { return framed || raw_udp || raw_tcp; }
};

class ViscaListener {
  public:
    // Binds every socket asked for; the error says which could not be bound and why.
    static zarvo::expected<std::unique_ptr<ViscaListener>, std::string> listen(
        asio::any_io_executor executor, ViscaSettings settings, Hub& hub);
    ~ViscaListener();

    // What was bound, for the announcement: "framed", "raw_udp", "raw_tcp" and the address
    // with the port given for port 0.
    struct Bound {
        std::string name;
        Endpoint at;
    };
    const std::vector<Bound>& bound() const { return bound_; }

    void start();
    // Closes every socket, drops the completions still to come and waits for its coroutines.
    asio::awaitable<void> stop();

  private:
    struct Udp;
    struct Connection;
    struct Entry;
    class Link;
    class HubGimbal;
    using Reply = std::function<void(const visca::Bytes&)>;

    ViscaListener(asio::any_io_executor executor, ViscaSettings settings, Hub& hub);

    asio::awaitable<void> udp_loop(Udp& udp);
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> connection(asio::ip::tcp::socket socket);
    void on_datagram(Udp& udp, const asio::ip::udp::endpoint& from,
                     std::span<const std::uint8_t> bytes);
    void on_request(Entry& entry, const visca::Request& request, const Reply& reply);
    // The sender's entry, made when new; nothing when the table is full of busy controllers.
    Entry* entry_for(const std::string& key, bool make);
    Entry* add_entry(const std::string& key, bool connection);
    void forget(std::uint64_t entry);
    void forget_silent();
    bool allowed_sender(const std::string& address) const;

    asio::any_io_executor executor_;
    const ViscaSettings settings_;
    Hub& hub_;
    std::unique_ptr<HubGimbal> gimbal_;
    std::unique_ptr<visca::Camera> camera_;
    std::vector<std::unique_ptr<Udp>> udp_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::vector<Bound> bound_;
    std::map<std::uint64_t, std::unique_ptr<Entry>> entries_;
    std::map<std::string, std::uint64_t> by_key_;
    std::uint64_t next_entry_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_ = 1;
    std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
    std::uint64_t next_timer_ = 1;
    int running_ = 0;  // coroutines still to end
    bool stopping_ = false;
};

}  // namespace vizizaru::serve
