#pragma once
// The server's sockets: HTTP/1.1 for the page and the API, and the WebSocket clients, on the
// session's executor. Every request is checked here before anything else sees it: its Host, a
// WebSocket's Origin, the token. What an authenticated client asks goes to the hub.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ble/asio.hpp"
#include "serve/access.hpp"
#include "serve/beast.hpp"
#include "serve/endpoint.hpp"
#include "serve/hub.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/expected.hpp"

namespace vizizaru::serve {

// The limits of the server's sockets (README, "Serving the gimbal").
inline constexpr std::size_t kMaxConnections = 128;      // HTTP and WebSocket together
inline constexpr std::size_t kMaxHeader = 8 * 1024;      // bytes of a request's header
inline constexpr std::size_t kMaxBody = 4 * 1024;        // bytes of a request's body
inline constexpr std::size_t kMaxFrame = 64 * 1024;      // a larger message closes the socket
inline constexpr std::size_t kMaxQueued = 1024;          // messages waiting for a slow client
inline constexpr auto kIdle = std::chrono::seconds(30);  // no traffic either way
inline constexpr auto kAuthTime = std::chrono::seconds(2);
inline constexpr std::string_view kSocketPath = "/api/ws";

struct ServerSettings {
    Endpoint endpoint;
    std::string token;
    std::optional<std::string> viewer_token;
    std::vector<std::string> allow_hosts;
    std::vector<std::string> allow_origins;
    std::optional<std::filesystem::path> web_root;
};

class Server {
  public:
    // Binds the listening socket; the error says why it cannot (the address in use, …).
    static zarvo::expected<std::unique_ptr<Server>, std::string> listen(
        asio::any_io_executor executor, ServerSettings settings, Hub& hub);
    ~Server();

    // The port it listens on (the one asked for, or the one given for port 0).
    std::uint16_t port() const { return port_; }

    // Accepts connections until stop().
    void start();
    // Stops accepting, closes every connection and waits until they are all gone.
    asio::awaitable<void> stop();

  private:
    struct Connection;
    class Socket;

    Server(asio::any_io_executor executor, ServerSettings settings, Hub& hub,
           asio::ip::tcp::acceptor acceptor, Access access);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
    asio::awaitable<http::response<http::string_body>> api(
        const http::request<http::string_body>& request, std::string_view path,
        const std::string& peer, const std::string& address, const zarvo::Cancel& closed);
    asio::awaitable<void> websocket_client(websocket::stream<beast::tcp_stream>& ws,
                                           std::uint64_t connection,
                                           const std::string& peer, const std::string& address,
                                           const zarvo::Cancel& closed);
    // The role a token gives, or nothing for a wrong one (counted against `address`).
    std::optional<Role> role_of(std::string_view token, const std::string& address);

    asio::any_io_executor executor_;
    const ServerSettings settings_;
    Hub& hub_;
    asio::ip::tcp::acceptor acceptor_;
    const Access access_;
    std::uint16_t port_ = 0;
    FailedAttempts failed_;
    std::map<std::uint64_t, std::function<void()>> open_;  // closes each open connection
    std::map<std::uint64_t, Socket*> sockets_;             // the authenticated WebSockets
    std::uint64_t next_connection_ = 1;
    bool stopping_ = false;
    bool accepting_ = false;  // the accept loop runs (or has yet to wake once more)
};

}  // namespace vizizaru::serve
