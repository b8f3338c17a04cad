/*
 * Puts the Camera on the network: UDP sockets for the framed and raw forms and a TCP acceptor, as
 * configured. Each datagram or TCP message is parsed by the codec and matched to an Entry, one per
 * UDP sender address and port or per TCP connection, which joins the hub as a controller. The
 * Entry's Controller state then goes to Camera::handle, and the answers go back in the request's
 * own form. A completion due later waits on a steady timer and then asks Camera::complete.
 * running_ counts the live loops and timers_ holds the waiting timers; stop() waits until both are
 * empty, since the loops and timer handlers use `this`.
 */
#include "serve/visca_listener.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>
#include "presets.hpp"

namespace vizizaru::serve {
namespace {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Asynchronous operations hand back their error code as part of a tuple instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Larger than any request: a longer datagram is cut here and refused as too long.
constexpr std::size_t kDatagram = 1024;

// The readable "address:port" of an endpoint, used in log lines and in the keys of entries.
template <typename Endpoint>
std::string text_of(const Endpoint& e) {
    const auto address = e.address();
    // An IPv4 sender on an IPv6 socket is written as the IPv4 address it is.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return fmt::format(
            "{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string(),
            e.port());
    // An IPv6 address goes in brackets so that its colons are not confused with the port's.
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), e.port())
                           : fmt::format("{}:{}", address.to_string(), e.port());
}

// Waits `how_long`; the result of the wait, including a cancellation, is ignored.
asio::awaitable<void> pause(Clock::duration how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(kNoThrow);
}

// Opens, sets reuse_address, sets v6_only on IPv6, then binds; each failure names its step and
// `at`. v6_only is turned off only when the endpoint means every address, so that one socket also
// receives IPv4. An error from that option is not checked.
template <typename Socket>
zarvo::expected<void, std::string> open_and_bind(Socket& socket, const Endpoint& at,
                                                 std::string_view what) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(at.address, ec);
    if (ec) return zarvo::unexpected(fmt::format("'{}' is not an address", at.address));
    const typename Socket::protocol_type::endpoint where(address, at.port);
    const auto fail = [&](std::string_view step) {
        return zarvo::unexpected(fmt::format("cannot listen for {} on {}: {} ({})", what, at.text(),
                                             ec.message(), step));
    };
    if (socket.open(where.protocol(), ec); ec) return fail("socket");
    if (socket.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("option");
    if (address.is_v6()) socket.set_option(asio::ip::v6_only(!at.every_address()), ec);
    if (socket.bind(where, ec); ec) return fail("bind");
    return {};
}

}  // namespace

// A controller hears what every client hears; only a refusal of its own lines is worth a line of
// the access log.
class ViscaListener::Link final : public ClientLink {
  public:
    // A controller takes nothing from the hub's replies except refusals of its own lines, which go
    // to the access log.
    explicit Link(std::string peer) : peer_(std::move(peer)) {}
    void send(std::string text) override {
        // A cheap substring test first, so that only texts that can hold an error are parsed.
        if (text.find("\"error\"") == std::string::npos) return;
        // Parsed without exceptions: bad JSON yields a value that is not an object and is skipped.
        const auto message = nlohmann::json::parse(text, nullptr, false);
        if (message.is_object() && message.contains("error") && message["error"].is_string())
            access_log(fmt::format("{}: {}", peer_, message["error"].get<std::string>()));
    }
    // Attitudes and closes sent to every client mean nothing to a VISCA controller.
    void attitude(std::string) override {}
    void close(std::string_view) override {}

  private:
    std::string peer_;
};

// The hub as the camera sees it.
class ViscaListener::HubGimbal final : public visca::Gimbal {
  public:
    // Each call goes directly to the hub; `connected` is true only while the hub's link is
    // connected.
    explicit HubGimbal(Hub& hub) : hub_(hub) {}
    bool connected() const override { return hub_.link() == LinkState::connected; }
    std::optional<zarvo::Attitude> attitude() const override { return hub_.attitude(); }
    bool claim(ClientId who) override { return hub_.claim(who); }
    bool holds(ClientId who) const override { return hub_.holds(who); }
    bool drive(ClientId who, const zarvo::Axes& rates) override { return hub_.drive(who, rates); }
    void halt(ClientId who) override { hub_.halt(who); }
    void line(ClientId who, std::string text, bool moves) override {
        hub_.controller_line(who, std::move(text), moves);
    }
    // Read from the file each time: a shell or a WebSocket client may have changed it.
    std::optional<zarvo::Attitude> preset(int number) const override {
        // Without a presets file, or without that number in it, the camera has no position for the
        // preset.
        const auto file = presets::default_file();
        if (!file) return std::nullopt;
        auto found = presets::Store(*file).find(number);
        if (!found) return std::nullopt;
        return found->attitude;
    }

  private:
    Hub& hub_;
};

// One bound UDP socket; `name` is "framed" or "raw_udp", depending on which setting bound it.
struct ViscaListener::Udp {
    explicit Udp(asio::any_io_executor executor) : socket(std::move(executor)) {}
    udp::socket socket;
    std::string name;
};

// A TCP controller's socket, its stream splitter, and whether it has been closed.
struct ViscaListener::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    visca::Splitter splitter;
    bool closed = false;

    // Answers go out whole or the connection ends: a controller that does not read its answers
    // is not waited for, and nothing piles up for it.
    void send(const visca::Bytes& bytes) {
        if (closed) return;
        boost::system::error_code ec;
        // The socket is non-blocking, so a write that cannot go out at once returns an error, and
        // the connection is closed.
        asio::write(socket, asio::buffer(bytes), ec);
        if (ec) close();
    }
    void close() {
        closed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

struct ViscaListener::Entry {
    Entry(std::uint64_t n, std::string k, std::string peer)
        : number(n), key(std::move(k)), link(peer) {}
    std::uint64_t number;
    std::string key;
    Link link;
    visca::Controller state;
    Clock::time_point heard = Clock::now();
    bool connection = false;  // a TCP connection's: forgotten when it closes, not when silent
};

// Binds each configured form before anything runs. local_endpoint gives the real port, so a port
// of 0 is logged as the one the system picked. On the first failure the error is returned, and the
// half-made listener is destroyed.
zarvo::expected<std::unique_ptr<ViscaListener>, std::string> ViscaListener::listen(
    asio::any_io_executor executor, ViscaSettings settings, Hub& hub) {
    std::unique_ptr<ViscaListener> listener(new ViscaListener(executor, std::move(settings), hub));
    auto& self = *listener;
    for (auto [name, at] : {std::pair{"framed", &self.settings_.framed},
                            std::pair{"raw_udp", &self.settings_.raw_udp}}) {
        // A form without an endpoint in the settings is not bound.
        if (!*at) continue;
        auto u = std::make_unique<Udp>(executor);
        u->name = name;
        if (auto bound = open_and_bind(u->socket, **at, "VISCA"); !bound)
            return zarvo::unexpected(bound.error());
        boost::system::error_code ec;
        // Non-blocking so that send_to in on_datagram never stalls the loop: an answer that cannot
        // go out at once is dropped.
        u->socket.non_blocking(true, ec);
        self.bound_.push_back(
            {name, Endpoint{(*at)->address, u->socket.local_endpoint(ec).port()}});
        self.udp_.push_back(std::move(u));
    }
    if (const auto& at = self.settings_.raw_tcp) {
        tcp::acceptor acceptor(executor);
        if (auto bound = open_and_bind(acceptor, *at, "VISCA"); !bound)
            return zarvo::unexpected(bound.error());
        boost::system::error_code ec;
        if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
            return zarvo::unexpected(
                fmt::format("cannot listen for VISCA on {}: {}", at->text(), ec.message()));
        self.bound_.push_back(
            {"raw_tcp", Endpoint{at->address, acceptor.local_endpoint(ec).port()}});
        self.acceptor_.emplace(std::move(acceptor));
    }
    return listener;
}

// camera_ is built from settings_ and *gimbal_, so both must be initialised first.
ViscaListener::ViscaListener(asio::any_io_executor executor, ViscaSettings settings, Hub& hub)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      hub_(hub),
      gimbal_(std::make_unique<HubGimbal>(hub)),
      camera_(std::make_unique<visca::Camera>(settings_.camera, *gimbal_)) {}

// Each controller still remembered leaves the hub, so that no lease or drive stays with it.
ViscaListener::~ViscaListener() {
    for (auto& [number, entry] : entries_) hub_.leave(entry->state.who);
}

// Each loop is counted in running_ before it is spawned, and it counts itself out when it ends.
void ViscaListener::start() {
    for (const auto& b : bound_)
        access_log(fmt::format("VISCA ({}) on {} {}", b.name == "framed" ? "framed" : "raw",
                               b.name == "raw_tcp" ? "tcp" : "udp", b.at.text()));
    for (auto& u : udp_) {
        ++running_;
        asio::co_spawn(executor_, udp_loop(*u), asio::detached);
    }
    if (acceptor_) {
        ++running_;
        asio::co_spawn(executor_, accept_loop(), asio::detached);
    }
}

// Closing the sockets aborts the pending receives, accepts and reads, so each loop ends. Cancelled
// timers still run their handlers, which erase them from timers_. The 5 ms polling waits for both.
asio::awaitable<void> ViscaListener::stop() {
    stopping_ = true;
    boost::system::error_code ec;
    for (auto& u : udp_) u->socket.close(ec);
    if (acceptor_) acceptor_->close(ec);
    for (auto& [id, c] : connections_) c->close();
    for (auto& [id, timer] : timers_) timer->cancel();
    while (running_ > 0 || !timers_.empty()) co_await pause(std::chrono::milliseconds(5));
}

// An empty allow list admits every sender.
bool ViscaListener::allowed_sender(const std::string& address) const {
    return settings_.allow.empty() || allowed(settings_.allow, address);
}

// A datagram longer than the buffer comes back as message_size. The whole 1024-byte buffer is then
// parsed, which is refused as too long in either form. Other errors are skipped, and the loop goes
// on.
asio::awaitable<void> ViscaListener::udp_loop(Udp& u) {
    std::array<std::uint8_t, kDatagram> buffer{};
    udp::endpoint from;
    while (!stopping_) {
        auto [ec, n] = co_await u.socket.async_receive_from(asio::buffer(buffer), from, kNoThrow);
        if (stopping_ || ec == asio::error::operation_aborted) break;
        if (ec && ec != asio::error::message_size) continue;  // an ICMP error of a past answer
        on_datagram(u, from, std::span<const std::uint8_t>(buffer.data(), ec ? buffer.size() : n));
    }
    --running_;
}

// The sender is filtered on its address alone. Answers are dropped before any entry is looked up,
// so another camera's answers never take one of the limited slots.
void ViscaListener::on_datagram(Udp& u, const udp::endpoint& from,
                                std::span<const std::uint8_t> bytes) {
    const std::string sender = from.address().to_string();
    if (!allowed_sender(sender)) return;  // no answer at all: it learns nothing
    const auto d = visca::parse_datagram(bytes);
    if (std::holds_alternative<visca::NotARequest>(d.asks)) return;
    udp::socket* socket = &u.socket;
    const auto send = [socket, from](const visca::Bytes& bytes) {
        boost::system::error_code ignored;
        socket->send_to(asio::buffer(bytes), from, 0, ignored);
    };
    // Each answer to this datagram goes back in its form, with its sequence number.
    const Reply reply = [send, form = d.form, sequence = d.sequence](const visca::Bytes& answer) {
        send(visca::wrap(form, sequence, answer));
    };
    const std::string key = "udp " + text_of(from);
    // Only a request may create an entry: control messages and errors from an unknown sender are
    // answered without taking a slot.
    Entry* entry = entry_for(key, std::holds_alternative<visca::Request>(d.asks));
    if (entry) {
        entry->heard = Clock::now();
        hub_.heard(entry->state.who);
    }
    if (std::holds_alternative<visca::ControlReset>(d.asks)) {
        send(visca::control_reset_answer(d.sequence));
    } else if (std::holds_alternative<visca::ControlUnknown>(d.asks)) {
        send(visca::control_unknown_answer(d.sequence));
    } else if (const auto* code = std::get_if<visca::ErrorCode>(&d.asks)) {
        // A refused datagram is answered on socket 0, such as `90 60 02 FF` for a syntax error.
        reply(visca::error(0, *code));
    } else if (const auto* request = std::get_if<visca::Request>(&d.asks)) {
        // entry_for returns nothing when the cap is reached and no sender can be evicted.
        if (!entry)  // every controller we remember is busy: no room for another now
            reply(visca::error(0, visca::ErrorCode::buffer_full));
        else
            on_request(*entry, *request, reply);
    }
}

// The answers due now go out in the order the camera gave them. A later completion captures the
// entry's number rather than its address, because the entry may be forgotten before the timer
// fires. In that case the completion is never sent.
void ViscaListener::on_request(Entry& entry, const visca::Request& request, const Reply& reply) {
    auto outcome = camera_->handle(entry.state, request);
    for (const auto& answer : outcome.now) reply(answer);
    if (!outcome.later) return;
    // The completion when the command's time has passed, if it is still due then.
    const auto later = *outcome.later;
    const std::uint64_t number = next_timer_++;
    auto timer = std::make_shared<asio::steady_timer>(executor_, later.after);
    timers_[number] = timer;
    timer->async_wait(
        [this, number, entry = entry.number, later, reply](const boost::system::error_code& ec) {
            // Erased first, even on cancellation, so that stop() sees the timer gone.
            timers_.erase(number);
            if (ec || stopping_) return;
            auto found = entries_.find(entry);
            if (found == entries_.end()) return;
            // complete gives nothing when the command was cancelled or its socket was taken again:
            // the token then no longer matches.
            if (auto done = camera_->complete(found->second->state, later.socket, later.token))
                reply(*done);
        });
}

// An existing entry is reused whatever arrives; a new one is made only when `make` is set.
ViscaListener::Entry* ViscaListener::entry_for(const std::string& key, bool make) {
    if (auto found = by_key_.find(key); found != by_key_.end())
        return entries_.at(found->second).get();
    if (!make) return nullptr;
    return add_entry(key, false);
}

// Silent senders are forgotten before counting. The cap counts UDP senders only, since TCP
// connections are capped in accept_loop. At the cap, the sender heard from longest ago is evicted,
// among those with no completion still due that do not hold the lease. For example, one heard 10 s
// ago goes before one heard 2 s ago. With none to evict, no entry is made.
ViscaListener::Entry* ViscaListener::add_entry(const std::string& key, bool connection) {
    forget_silent();
    std::size_t senders = 0;
    for (const auto& [n, e] : entries_) senders += !e->connection;
    if (!connection && senders >= kViscaControllers) {
        // Room for a new sender: the one heard from longest ago with nothing still due and
        // without the lease.
        Entry* oldest = nullptr;
        for (auto& [n, e] : entries_) {
            if (e->connection || e->state.pending[0] || e->state.pending[1] ||
                hub_.holds(e->state.who))
                continue;
            if (!oldest || e->heard < oldest->heard) oldest = e.get();
        }
        if (!oldest) return nullptr;
        forget(oldest->number);
    }
    const std::uint64_t number = next_entry_++;
    const std::string peer = fmt::format("visca {}", key);
    auto entry = std::make_unique<Entry>(number, key, peer);
    entry->connection = connection;
    // The hub drops this controller's drive when it is not heard from within the watchdog time.
    entry->state.who = hub_.join_controller(peer, entry->link, settings_.camera.watchdog);
    Entry* made = entry.get();
    entries_[number] = std::move(entry);
    by_key_[key] = number;
    return made;
}

// The hub is left first; the key is read from the entry before the entry is erased.
void ViscaListener::forget(std::uint64_t number) {
    auto found = entries_.find(number);
    if (found == entries_.end()) return;
    hub_.leave(found->second->state.who);
    by_key_.erase(found->second->key);
    entries_.erase(found);
}

// Numbers are collected first, because forget erases from entries_ and would break the iteration.
// Only UDP senders are forgotten here, and only when silent longer than kViscaForget with no
// completion due.
void ViscaListener::forget_silent() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> silent;
    for (const auto& [n, e] : entries_)
        if (!e->connection && now - e->heard > kViscaForget && !e->state.pending[0] &&
            !e->state.pending[1])
            silent.push_back(n);
    for (auto n : silent) forget(n);
}

// An accept error other than the abort from stop() is retried after 100 ms, so that a lasting
// error does not spin the loop.
asio::awaitable<void> ViscaListener::accept_loop() {
    while (!stopping_) {
        auto [ec, socket] = co_await acceptor_->async_accept(kNoThrow);
        if (stopping_ || ec == asio::error::operation_aborted) break;
        if (ec) {
            co_await pause(std::chrono::milliseconds(100));
            continue;
        }
        boost::system::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        // A peer whose address cannot be read, or is not allowed, is closed without a word.
        if (ignored || !allowed_sender(remote.address().to_string())) {
            socket.close(ignored);
            continue;
        }
        if (connections_.size() >= kViscaConnections) {
            access_log(fmt::format("visca tcp {} refused: {} connections already", text_of(remote),
                                   kViscaConnections));
            socket.close(ignored);
            continue;
        }
        // Counted before spawning, so stop() waits for the new connection too.
        ++running_;
        asio::co_spawn(executor_, connection(std::move(socket)), asio::detached);
    }
    --running_;
}

// With connection set, add_entry skips the UDP cap and never returns null. The entry is neither
// evicted nor forgotten for silence, only at the end of the loop. no_delay sends each small answer
// at once.
asio::awaitable<void> ViscaListener::connection(tcp::socket socket) {
    boost::system::error_code ec;
    const std::string key = "tcp " + text_of(socket.remote_endpoint(ec));
    socket.non_blocking(true, ec);
    socket.set_option(tcp::no_delay(true), ec);
    const std::uint64_t id = next_connection_++;
    auto c = std::make_shared<Connection>(std::move(socket));
    connections_[id] = c;
    Entry* made = add_entry(key, true);
    const std::uint64_t number = made->number;
    std::weak_ptr<Connection> weak = c;
    // The reply holds only a weak pointer: a completion whose timer fires after the connection is
    // gone sends nothing.
    const Reply reply = [weak](const visca::Bytes& answer) {
        if (auto alive = weak.lock()) alive->send(answer);
    };
    std::array<std::uint8_t, 512> buffer{};
    while (!stopping_ && !c->closed) {
        auto [read_error, n] = co_await c->socket.async_read_some(asio::buffer(buffer), kNoThrow);
        if (read_error || stopping_) break;
        // Each complete message is handled in order; the loop stops as soon as a send has closed
        // the connection.
        for (const auto& message : c->splitter.push(std::span(buffer.data(), n))) {
            auto found = entries_.find(number);
            if (found == entries_.end() || c->closed) break;
            Entry& entry = *found->second;
            entry.heard = Clock::now();
            hub_.heard(entry.state.who);
            // Messages from another camera are skipped. An empty one, from a lone FF, reaches
            // parse_message and is answered with a syntax error.
            if (!message.empty() && (message[0] & 0xF0) == 0x90) continue;  // an answer
            auto request = visca::parse_message(message);
            if (!request)
                reply(visca::error(0, request.error()));
            else
                on_request(entry, *request, reply);
        }
    }
    // Close, stop tracking the connection, then leave the hub; the count drops last, so stop()
    // returns only after this cleanup.
    c->close();
    connections_.erase(id);
    forget(number);
    --running_;
}

}  // namespace vizizaru::serve
