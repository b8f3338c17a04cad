/*
 * Runs an HTTP/1.1 and WebSocket server as coroutines on one executor. listen binds the acceptor,
 * and start spawns accept_loop, which gives each accepted socket its own serve_connection
 * coroutine. That coroutine reads requests, checks the Host header, and hands /api/ paths to api,
 * the socket path to websocket_client, and other GET or HEAD requests to the page's files. Each
 * open connection registers a closer in open_ under its id and removes it as it ends; an
 * authenticated WebSocket is also listed in sockets_ as a Socket the hub writes to. Tokens go
 * through role_of, which counts failures per address in failed_, and pause_open delays each check
 * by what failed_ asks. stop relies on these maps: it sends a going-away close to the WebSockets,
 * then calls every closer and waits until the accept loop and all connections are gone.
 */
#include "serve/server.hpp"

#include <deque>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/console.hpp"
#include "serve/beast.hpp"
#include "serve/page.hpp"

namespace vizizaru::serve {
namespace {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Completion token that hands back the error code, plus any result, as a tuple instead of
// throwing; e.g. async_accept then yields [ec, socket], and each caller checks ec itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return "?";
    const auto address = remote.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), remote.port())
                           : fmt::format("{}:{}", address.to_string(), remote.port());
}

// The address without its port is the key failed_ counts against, so retries from different source
// ports of one host share a count.
std::string address_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    return ec ? std::string("?") : remote.address().to_string();
}

// The headers every answer carries: the page loads only its own files (and shows images it made
// itself from blobs: a program's picture, never parsed into the page), nothing is cached from
// the API, no other site may read anything (no CORS headers at all).
void common_headers(Response& response) {
    response.set(http::field::server, "vizizaru");
    response.set("Content-Security-Policy", "default-src 'self'; img-src 'self' blob:");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
}

// Mirrors the request's HTTP version and keep-alive wish; prepare_payload sets Content-Length from
// the body, so the body must be in place before it runs.
Response answer(const Request& request, http::status status, std::string type, std::string body) {
    Response response{status, request.version()};
    common_headers(response);
    response.set(http::field::content_type, type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

Response json_answer(const Request& request, http::status status, const json& body) {
    // The trailing newline keeps command-line output tidy; no-store stops clients from caching API
    // answers.
    auto response = answer(request, status, "application/json", body.dump() + "\n");
    response.set(http::field::cache_control, "no-store");
    return response;
}

Response error_answer(const Request& request, http::status status, std::string message) {
    auto response = json_answer(request, status, json{{"error", std::move(message)}});
    // A 401 names the scheme it expects, which is the only scheme bearer() accepts.
    if (status == http::status::unauthorized)
        response.set(http::field::www_authenticate, "Bearer");
    return response;
}

// A bare answer when the request could not be read (too large, malformed), then the connection
// closes.
Response refusal(http::status status, std::string message) {
    // Beast encodes HTTP/1.1 as 11 (major * 10 + minor); there is no parsed request whose version
    // could be copied.
    Response response{status, 11};
    common_headers(response);
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = json{{"error", std::move(message)}}.dump() + "\n";
    response.prepare_payload();
    return response;
}

std::string_view path_of(std::string_view target) {
    // Everything before the first '?', or the whole target when there is none: "/api/status?x=1"
    // gives "/api/status".
    return target.substr(0, target.find('?'));
}

// The token of an `Authorization: Bearer TOKEN` header, or nothing.
std::optional<std::string> bearer(const Request& request) {
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) return std::nullopt;
    const std::string_view value(header->value().data(), header->value().size());
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme matches case-insensitively and must be followed by at least one character, so
    // "Bearer " alone, or a Basic header, gives no token.
    if (value.size() <= kScheme.size() ||
        !beast::iequals(value.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    return std::string(value.substr(kScheme.size()));
}

// The wait's error is swallowed, so a cancelled timer simply ends the pause early.
asio::awaitable<void> pause(Clock::duration how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(kNoThrow);
}

// Waits `how_long`, or less when the connection is closed meanwhile: then false, and the
// caller touches nothing of the server's.
asio::awaitable<bool> pause_open(Clock::duration how_long, const zarvo::Cancel& closed) {
    // With no delay owed there is no timer at all; the answer is only whether the connection was
    // already closed.
    if (how_long <= Clock::duration::zero()) co_return !closed.is_cancelled();
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    // Whichever finishes first ends the wait, and the awaitable || operator cancels the other one.
    co_await (timer.async_wait(kNoThrow) || closed.cancelled());
    co_return !closed.is_cancelled();
}

}  // namespace

// One WebSocket client after it authenticated: the messages the hub sends it wait here, in order,
// for the one writer; the attitude is the latest only.
class Server::Socket final : public ClientLink {
  public:
    // wake_ never expires by itself; write_loop sleeps on it, and every producer calls cancel() to
    // wake it. The aborted wait's error is swallowed by kNoThrow.
    explicit Socket(websocket::stream<beast::tcp_stream>& ws)
        : ws_(ws), wake_(ws.get_executor(), Clock::time_point::max()) {}

    // At most kMaxQueued (1024) messages wait; a send that finds the queue full closes the socket
    // instead. That makes the pending read and write fail, so both loops of websocket_client end.
    void send(std::string text) override {
        if (closing_) return;
        if (queue_.size() >= kMaxQueued) {
            // It reads nothing: no more waiting for it.
            access_log("a client reads too slowly: closed");
            closing_ = true;
            beast::get_lowest_layer(ws_).socket().close();
            return;
        }
        queue_.push_back(std::move(text));
        wake_.cancel();
    }
    // Only the newest attitude is kept: an unsent one is overwritten, and it goes out after every
    // queued message.
    void attitude(std::string text) override {
        if (closing_) return;
        attitude_ = std::move(text);
        wake_.cancel();
    }
    // Asks write_loop to send a policy_error close frame carrying `why`.
    void close(std::string_view why) override {
        close_with(websocket::close_code::policy_error, why);
    }
    // The server stops: the client hears so in a close frame, not from a dropped connection.
    void going_away() { close_with(websocket::close_code::going_away, "the server stops"); }
    // Called when reading has stopped: write_loop returns at its next turn without sending a close
    // frame.
    void end() {
        closing_ = true;
        wake_.cancel();
    }

  private:
    // The first close reason wins; later ones, and any that come once closing_ is set, are
    // dropped.
    void close_with(websocket::close_code code, std::string_view why) {
        if (closing_ || close_) return;
        close_ = websocket::close_reason(code, why);
        wake_.cancel();
    }

  public:

    // The only writer on the stream, because a WebSocket stream allows one write in flight. Each
    // turn takes, in order, a pending close, then the oldest queued message, then the latest
    // attitude. It returns after the close frame, on a write error, or once closing_ is set.
    asio::awaitable<void> write_loop() {
        for (;;) {
            if (closing_) co_return;
            if (close_) {
                closing_ = true;
                co_await ws_.async_close(*close_, kNoThrow);
                co_return;
            }
            std::string next;
            if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.pop_front();
            } else if (attitude_) {
                next = std::move(*attitude_);
                attitude_.reset();
            } else {
                // State is checked before every wait and nothing suspends in between, so a
                // cancel() that came during a write, waking nobody, loses nothing.
                wake_.expires_at(Clock::time_point::max());
                co_await wake_.async_wait(kNoThrow);
                continue;
            }
            // Every message goes out as a text frame.
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(next), kNoThrow);
            if (ec) {
                closing_ = true;
                co_return;
            }
        }
    }

  private:
    websocket::stream<beast::tcp_stream>& ws_;
    asio::steady_timer wake_;
    std::deque<std::string> queue_;
    std::optional<std::string> attitude_;
    std::optional<websocket::close_reason> close_;
    bool closing_ = false;
};

// Each failing step reports itself, e.g. "cannot listen on …: Address already in use (bind)".
zarvo::expected<std::unique_ptr<Server>, std::string> Server::listen(asio::any_io_executor executor,
                                                                     ServerSettings settings,
                                                                     Hub& hub) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(settings.endpoint.address, ec);
    if (ec) return zarvo::unexpected(fmt::format("'{}' is not an address", settings.endpoint.address));
    const tcp::endpoint where(address, settings.endpoint.port);
    tcp::acceptor acceptor(executor);
    const auto fail = [&](std::string_view step) {
        return zarvo::unexpected(fmt::format("cannot listen on {}: {} ({})",
                                             settings.endpoint.text(), ec.message(), step));
    };
    if (acceptor.open(where.protocol(), ec); ec) return fail("socket");
    // reuse_address lets a restarted server bind the port while old connections linger in
    // TIME_WAIT.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("option");
    if (address.is_v6()) {
        // [::] means IPv6 and IPv4 alike; a v6 address alone stays IPv6.
        acceptor.set_option(asio::ip::v6_only(!settings.endpoint.every_address()), ec);
    }
    if (acceptor.bind(where, ec); ec) return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
    // With port 0 asked for, the kernel picks the port; local_endpoint reports the one actually
    // bound.
    const std::uint16_t port = acceptor.local_endpoint(ec).port();

    // The names the Host header may carry: the machine's own names for the listening address, then
    // the allow_hosts entries. Access is built with the bound port, not the one asked for.
    std::vector<std::string> names =
        machine_names(settings.endpoint.address, settings.endpoint.every_address());
    names.insert(names.end(), settings.allow_hosts.begin(), settings.allow_hosts.end());
    Access access(std::move(names), port, settings.allow_origins);
    std::unique_ptr<Server> server(
        new Server(executor, std::move(settings), hub, std::move(acceptor), std::move(access)));
    server->port_ = port;
    return server;
}

Server::Server(asio::any_io_executor executor, ServerSettings settings, Hub& hub,
               tcp::acceptor acceptor, Access access)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      hub_(hub),
      acceptor_(std::move(acceptor)),
      access_(std::move(access)) {}

Server::~Server() = default;

void Server::start() {
    // Set before spawning so that a stop() coming before the loop first runs still waits for it.
    accepting_ = true;
    asio::co_spawn(executor_, accept_loop(), asio::detached);
}

asio::awaitable<void> Server::stop() {
    // Read by accept_loop and by websocket_client before it registers a socket, so neither starts
    // anything new once set.
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Each closer runs once; a connection removes its own entry as it ends, promptly: every
    // wait of a connection ends with its socket or its `closed` token. The accept loop wakes
    // once more (the accept cancelled, or a connection accepted just before, whose own
    // coroutine then starts and is closed here too): the server outlives both.
    // WebSocket clients first hear that the server goes away, and have a moment to answer the
    // close frame; then what remains is closed.
    for (auto& [id, socket] : sockets_) socket->going_away();
    // Gives WebSocket clients up to 2 s, polled every 5 ms, to finish the close handshake and
    // leave sockets_.
    const auto grace = Clock::now() + std::chrono::seconds(2);
    while (!sockets_.empty() && Clock::now() < grace) co_await pause(std::chrono::milliseconds(5));
    // Remembers which ids were already closed, so each closer runs once across rounds while a
    // connection accepted late can still add a new entry.
    std::set<std::uint64_t> closed;
    // Ends only when the accept loop has exited and every connection has erased its entry, since
    // their coroutines refer to this Server.
    while (accepting_ || !open_.empty()) {
        auto closers = open_;
        for (auto& [id, close] : closers)
            if (closed.insert(id).second) close();
        co_await pause(std::chrono::milliseconds(5));
    }
}

asio::awaitable<void> Server::accept_loop() {
    while (!stopping_) {
        auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
        // Closing the acceptor in stop() ends a pending accept with operation_aborted.
        if (stopping_ || ec == asio::error::operation_aborted) break;
        if (ec) {
            // Out of descriptors, for instance: not a reason to stop serving.
            co_await pause(std::chrono::milliseconds(100));
            continue;
        }
        // kMaxConnections (128) counts open_, HTTP and WebSocket alike; the next client gets a 503
        // written synchronously, then a closed socket.
        if (open_.size() >= kMaxConnections) {
            access_log(fmt::format("{} refused: {} connections already", peer_of(socket),
                                   kMaxConnections));
            auto busy = refusal(http::status::service_unavailable,
                                fmt::format("the server has {} connections already", kMaxConnections));
            boost::system::error_code ignored;
            http::write(socket, busy, ignored);  // small, into an empty socket buffer
            socket.close(ignored);
            continue;
        }
        // Detached: the coroutine owns its socket and removes its own open_ entry.
        asio::co_spawn(executor_, serve_connection(std::move(socket)), asio::detached);
    }
    accepting_ = false;
}

asio::awaitable<void> Server::serve_connection(tcp::socket socket) {
    // Ids start at 1 and only grow, so a finished connection's id is never reused while stop() is
    // remembering ids.
    const std::uint64_t id = next_connection_++;
    const std::string peer = peer_of(socket);
    const std::string address = address_of(socket);
    beast::tcp_stream stream(std::move(socket));
    zarvo::Cancel closed;  // the server closed the connection: it may be going away
    // The closer holds `stream` by reference, so every exit of this coroutine must erase the entry
    // before the stream goes away; both the loop's end and the WebSocket path do.
    open_[id] = [&stream, closed] {
        closed.cancel();
        boost::system::error_code ec;
        stream.socket().close(ec);
    };
    beast::flat_buffer buffer;
    for (;;) {
        // A parser reads one message, so each request gets a fresh one; `buffer` persists because
        // it may already hold the start of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeader);
        parser.body_limit(kMaxBody);
        // Each read gets kIdle (30 s); an idle keep-alive connection then ends with a timeout.
        stream.expires_after(kIdle);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        // Oversized headers get 431 and bodies 413; a quiet end (peer done, timeout, reset, or the
        // server's own close) gets no answer; anything else is a 400. The connection then ends.
        if (ec) {
            std::optional<Response> refused;
            if (ec == http::error::header_limit)
                refused = refusal(http::status::request_header_fields_too_large,
                                  fmt::format("the header is larger than {} bytes", kMaxHeader));
            else if (ec == http::error::body_limit)
                refused = refusal(http::status::payload_too_large,
                                  fmt::format("the body is larger than {} bytes", kMaxBody));
            else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                     ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                     ec != asio::error::eof)
                refused = refusal(http::status::bad_request, "the request cannot be read");
            if (refused) co_await http::async_write(stream, *refused, kNoThrow);
            break;
        }
        Request request = parser.release();
        const std::string target(request.target());
        const std::string_view path = path_of(target);
        const auto host = request.find(http::field::host);
        std::optional<Response> response;

        // The Host check comes before every path, so a request naming another host is refused even
        // for the page's files.
        if (host == request.end() ||
            !access_.allows_host(std::string_view(host->value().data(), host->value().size()))) {
            access_log(fmt::format("{} refused: the host it asked for is not this machine", peer));
            response = error_answer(request, http::status::forbidden,
                                    "this server does not answer to that host name");
        } else if (path.starts_with("/api/") && target.find('?') != std::string::npos) {
            response = error_answer(request, http::status::bad_request,
                                    "the API takes no query string: the token goes in the "
                                    "Authorization header or the WebSocket's first message, "
                                    "never in an address");
        } else if (path == kSocketPath && websocket::is_upgrade(request)) {
            const auto origin = request.find(http::field::origin);
            const bool has_origin = origin != request.end();
            const std::string_view origin_text =
                has_origin ? std::string_view(origin->value().data(), origin->value().size())
                           : std::string_view{};
            // Access is told separately whether an Origin header exists, so a missing header and
            // an empty one can be told apart.
            if (!access_.allows_origin(origin_text, has_origin)) {
                access_log(fmt::format("{} refused: a WebSocket from the page of {}", peer,
                                       origin_text));
                response = error_answer(request, http::status::forbidden,
                                        "WebSockets from that origin are refused");
            } else {
                // From here the connection is the client's WebSocket.
                stream.expires_never();
                // `stream` is moved-from after this, so the closer is replaced by one that reaches
                // the socket through `ws`.
                websocket::stream<beast::tcp_stream> ws(std::move(stream));
                open_[id] = [&ws, closed] {
                    closed.cancel();
                    boost::system::error_code ec;
                    beast::get_lowest_layer(ws).socket().close(ec);
                };
                // The handshake gets 10 s; after that a connection stays open while it answers the
                // automatic pings, and closes after kIdle of silence.
                websocket::stream_base::timeout timeouts{};
                timeouts.handshake_timeout = std::chrono::seconds(10);
                timeouts.idle_timeout = kIdle;
                timeouts.keep_alive_pings = true;
                ws.set_option(timeouts);
                // A message above kMaxFrame (64 KiB) fails the read, which ends the client.
                ws.read_message_max(kMaxFrame);
                ws.set_option(websocket::stream_base::decorator(
                    [](websocket::response_type& r) { r.set(http::field::server, "vizizaru"); }));
                // The upgrade request was already read by the HTTP parser, so it is handed to the
                // handshake rather than read again.
                auto [accept_error] = co_await ws.async_accept(request, kNoThrow);
                if (!accept_error) {
                    access_log(fmt::format("{} opened a WebSocket", peer));
                    co_await websocket_client(ws, id, peer, address, closed);
                }
                // Must run before returning: the closer refers to `ws`, a local of this frame.
                open_.erase(id);
                co_return;
            }
        } else if (websocket::is_upgrade(request)) {
            response = error_answer(request, http::status::not_found,
                                    fmt::format("the WebSocket is at {}", kSocketPath));
        } else if (path.starts_with("/api/")) {
            // api may pause before checking the token; if the server closed the connection
            // meanwhile, nothing is written to the closed socket.
            response = co_await api(request, path, peer, address, closed);
            if (closed.is_cancelled()) break;
        } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
            response = error_answer(request, http::status::method_not_allowed,
                                    "the page's files are read with GET");
            response->set(http::field::allow, "GET, HEAD");
        } else if (auto file = page_file(path, settings_.web_root)) {
            response = answer(request, http::status::ok, file->content_type, std::move(file->body));
            if (request.method() == http::verb::head) response->body().clear();
        } else {
            response = error_answer(request, http::status::not_found, "no such page");
        }
        auto [write_error, written] = co_await http::async_write(stream, *response, kNoThrow);
        // Keep-alive mirrors the request, so a client that asked for close ends the loop here.
        if (write_error || !response->keep_alive()) break;
    }
    boost::system::error_code ignored;
    // Half-closes so the client reads the last response and then end of stream; the socket itself
    // closes when `stream` is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    open_.erase(id);
}

std::optional<Role> Server::role_of(std::string_view token, const std::string& address) {
    // The operator token is tried first, so if both tokens are equal the operator role wins. Any
    // success clears the address's count.
    if (same_token(token, settings_.token)) {
        failed_.succeeded(address);
        return Role::operator_;
    }
    if (settings_.viewer_token && same_token(token, *settings_.viewer_token)) {
        failed_.succeeded(address);
        return Role::viewer;
    }
    failed_.failed(address, Clock::now());
    return std::nullopt;
}

asio::awaitable<Response> Server::api(const Request& request, std::string_view path,
                                      const std::string& peer, const std::string& address,
                                      const zarvo::Cancel& closed) {
    // Only two endpoints exist. Any other /api/ path, /api/ws without an upgrade included, gets a
    // 404 before any token is asked for, so it never counts as a failed attempt.
    const bool status = path == "/api/status";
    const bool stop = path == "/api/stop";
    if (!status && !stop) co_return error_answer(request, http::status::not_found, "no such endpoint");
    const auto token = bearer(request);
    // A request with no token is refused without counting against the address.
    if (!token)
        co_return error_answer(request, http::status::unauthorized,
                               "give the token: Authorization: Bearer TOKEN");
    // A client that keeps guessing waits longer each time.
    if (!co_await pause_open(failed_.wait(address, Clock::now()), closed))
        co_return error_answer(request, http::status::service_unavailable, "closing");
    // Runs after the pause, so even the right token waits out the delay earlier failures earned.
    if (!role_of(*token, address)) {
        access_log(fmt::format("{}: failed authentication", peer));
        co_return error_answer(request, http::status::unauthorized, "wrong token");
    }
    if (status) {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            auto refused = error_answer(request, http::status::method_not_allowed,
                                        "the status is read with GET");
            refused.set(http::field::allow, "GET, HEAD");
            co_return refused;
        }
        // hub_.status() already builds the JSON, which goes out as it is.
        co_return json_answer(request, http::status::ok, hub_.status());
    }
    if (request.method() != http::verb::post) {
        auto refused =
            error_answer(request, http::status::method_not_allowed, "stop with POST");
        refused.set(http::field::allow, "POST");
        co_return refused;
    }
    // The peer's host:port goes to the hub so the stop can be traced to this client.
    hub_.stop(fmt::format("{} over HTTP", peer));
    co_return json_answer(request, http::status::ok, json{{"stopped", true}});
}

asio::awaitable<void> Server::websocket_client(websocket::stream<beast::tcp_stream>& ws,
                                               std::uint64_t connection,
                                               const std::string& peer,
                                               const std::string& address,
                                               const zarvo::Cancel& closed) {
    beast::flat_buffer buffer;
    // The first message authenticates, within the time allowed.
    asio::steady_timer deadline(co_await asio::this_coro::executor, kAuthTime);
    // The variant's index says which side won: 0 for the read, 1 for the deadline.
    auto first = co_await (ws.async_read(buffer, kNoThrow) || deadline.async_wait(kNoThrow));
    // Checked first: if the server closed the connection, this coroutine touches nothing more.
    if (closed.is_cancelled()) co_return;
    if (first.index() == 1) {
        access_log(fmt::format("{}: no authentication within {} s: closed", peer,
                               std::chrono::duration_cast<std::chrono::seconds>(kAuthTime).count()));
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
    }
    // A failed read, such as the client leaving, ends the client without a reply.
    if (std::get<0>(std::get<0>(first))) co_return;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Sends the reason as JSON, then a policy_error close frame; write errors are ignored because
    // the client is dropped either way.
    const auto refuse = [&](std::string message) -> asio::awaitable<void> {
        access_log(fmt::format("{}: failed authentication ({})", peer, message));
        const std::string reply = json{{"error", message}}.dump();
        ws.text(true);
        co_await ws.async_write(asio::buffer(reply), kNoThrow);
        co_await ws.async_close(
            websocket::close_reason(websocket::close_code::policy_error, "not authenticated"),
            kNoThrow);
    };
    auto parsed = parse_message(text);
    // Only an auth message may come first; anything else, parsed or not, counts as a failed
    // attempt against the address.
    const auto* auth = parsed ? std::get_if<message::Auth>(&*parsed) : nullptr;
    if (!auth) {
        failed_.failed(address, Clock::now());
        co_await refuse("authenticate first: {\"auth\":\"TOKEN\"}");
        co_return;
    }
    // The delay comes before the token check, and the client is dropped if the server closes the
    // connection during it.
    if (!co_await pause_open(failed_.wait(address, Clock::now()), closed)) co_return;
    const auto role = role_of(auth->token, address);
    if (!role) {
        co_await refuse("wrong token");
        co_return;
    }

    // `link` lives in this frame; sockets_ keeps a raw pointer to it, which stays valid only until
    // the erase below.
    Socket link(ws);
    // stop() may have begun during the awaits above; registering now would miss its going-away
    // pass.
    if (stopping_) co_return;
    sockets_[connection] = &link;
    const ClientId id = hub_.join(*role, peer, link);
    auto read_loop = [&]() -> asio::awaitable<void> {
        for (;;) {
            // The closed check also stops reading once the server has closed the connection, even
            // when a message was already read.
            auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
            if (ec || closed.is_cancelled()) break;
            const bool text_frame = ws.got_text();
            const std::string message = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (!text_frame) {
                // A binary frame is refused, but the connection stays open.
                hub_.refuse(id, MessageError{"messages are JSON text, not binary", nullptr});
                continue;
            }
            auto parsed_message = parse_message(message);
            if (!parsed_message)
                hub_.refuse(id, parsed_message.error());
            else
                hub_.receive(id, *parsed_message);
        }
        // Wakes write_loop so it returns; without this the && below would never finish.
        link.end();
    };
    auto reading = read_loop();
    auto writing = link.write_loop();
    // Waits for both loops: reading ends when the socket fails or closes, and writing ends through
    // end(), a write error or a sent close.
    co_await (std::move(reading) && std::move(writing));
    // Unlisted before the hub forgets the client, so nothing reaches `link` once it goes out of
    // scope.
    sockets_.erase(connection);
    hub_.leave(id);
    access_log(fmt::format("{} closed its WebSocket", peer));
}

}  // namespace vizizaru::serve
