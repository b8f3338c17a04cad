#pragma once
// The clients of a server around the one session: who is connected and in which role, who
// holds the pilot's lease, the pilot's live rates behind the dead man, the limits the server
// puts on every request, and the events every client hears. Each client is a source of the
// session engine: its lines run in the engine's turn and its replies come back to it. Every
// member runs on the session's executor: no locks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "ble/asio.hpp"
#include "serve/dead_man.hpp"
#include "serve/lease.hpp"
#include "serve/limits.hpp"
#include "serve/messages.hpp"
#include "session/engine.hpp"
#include "zarvo/program.hpp"

namespace vizizaru::serve {

// How the hub reaches one client's connection.
class ClientLink {
  public:
    virtual ~ClientLink() = default;
    // One message, sent after those before it. A client that lets too many pile up is closed.
    virtual void send(std::string text) = 0;
    // The latest attitude event, replacing one not yet sent: a slow client skips readings.
    virtual void attitude(std::string text) = 0;
    // Ends the connection with a close frame saying why.
    virtual void close(std::string_view why) = 0;
};

// What the server allows its clients, from the command line.
struct Rules {
    std::chrono::steady_clock::duration deadman = std::chrono::milliseconds(300);
    std::optional<double> max_speed;  // degrees per second
    TravelLimits limits;
    std::optional<std::filesystem::path> programs;
};

// One line of the access log on standard error (the journal under the service): "serve: …".
void access_log(std::string_view text);

enum class LinkState { searching, connected, lost };
std::string_view link_state_name(LinkState state);

// Lines of one client waiting or running at once, beyond which its next line is refused.
inline constexpr std::size_t kLinesPerClient = 16;

class Hub {
  public:
    // `ending` fires when the server is to stop: from then on nothing new moves the gimbal.
    Hub(session::Engine& engine, Rules rules, asio::any_io_executor executor,
        zarvo::Cancel ending = {});
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // A client that authenticated: it hears the hello and every event from now on. `peer` names
    // it in the access log. `link` must outlive the client's membership (until leave()).
    ClientId join(Role role, std::string peer, ClientLink& link);
    // The client went away: its lease, its stream and its running command end with it.
    void leave(ClientId client);

    void receive(ClientId client, const Message& message);
    void refuse(ClientId client, const MessageError& error);

    // A stop from outside the clients (POST /api/stop): `who` for the log.
    void stop(std::string_view who);

    void set_link(LinkState state);
    LinkState link() const { return link_; }

    // --- Controllers that are not WebSocket clients (PTZ controllers): operators without a
    // WebSocket, a lease taken only when nobody else holds it, their own watchdog time instead
    // of the dead man's; their lines and rates take the same path as a WebSocket client's, so
    // limits, the lease and the events apply. `link` hears what any client hears.
    ClientId join_controller(std::string peer, ClientLink& link,
                             std::chrono::steady_clock::duration watchdog);
    // Whether `client` holds the lease, taking it when nobody holds it, or when its holder is a
    // controller not heard from within its watchdog time.
    bool claim(ClientId client);
    bool holds(ClientId client) const { return lease_.is_pilot(client); }
    // The controller was heard from (any packet): its rates stay fresh.
    void heard(ClientId client);
    // Live rates, as `vel` numbered by the hub; all zero stops them. False when they start
    // nothing because a stop came since the controller last let go (rates of all zero).
    bool drive(ClientId client, const zarvo::Axes& rates);
    // A line, as a WebSocket client's; a drive of its own ends first so that the line runs.
    // A line that `moves` the pilot's gimbal ends the motion of its lines before it: a new
    // target replaces the old one, as on a camera, rather than waiting for it.
    void controller_line(ClientId client, std::string text, bool moves);
    // Its rates and the running command end, as its `stop`.
    void halt(ClientId client);
    std::optional<zarvo::Attitude> attitude() const;

    // What GET /api/status answers.
    nlohmann::json status() const;
    std::size_t clients() const { return clients_.size(); }

  private:
    struct Client;
    class Replies;
    struct Stream;

    Client* find(ClientId client);
    void send(ClientId client, const nlohmann::json& message);
    void broadcast(const nlohmann::json& message);
    void error(ClientId client, std::string text, const nlohmann::json& id = nullptr);

    void line(Client& client, const message::Line& line);
    void vel(Client& client, const message::Vel& vel);
    void take(Client& client);
    void release(Client& client);
    void subscribe(Client& client, double rate);
    void stop_from(Client& client);
    void programs(Client& client, const message::Programs& asked);
    void picture(Client& client, const message::Picture& asked);
    void record(Client& client, const message::Record& asked);

    void start_stream(Client& client);
    void end_stream();
    void stop_motion();
    void halt_pilot();
    void lease_changed(const LeaseChange& change);
    void running_changed(const std::optional<session::Line>& line);
    std::optional<zarvo::Axes> rates_at(Stream& stream, std::chrono::steady_clock::time_point now);

    session::Engine& engine_;
    const Rules rules_;
    asio::any_io_executor executor_;
    zarvo::Cancel ending_;
    std::map<ClientId, std::unique_ptr<Client>> clients_;
    std::map<session::SourceId, ClientId> by_source_;
    ClientId next_client_ = 1;
    Lease lease_;
    DeadMan dead_man_;
    std::shared_ptr<Stream> stream_;  // the pilot's live rates, while they stream
    LinkState link_ = LinkState::searching;
    std::optional<nlohmann::json> running_;
    std::optional<session::SourceHandle> own_;  // stops from outside the clients
    std::vector<zarvo::Keyframe> recording_;    // the program being recorded, one per server

    // The controllers without a WebSocket, among the clients.
    struct Controller {
        std::chrono::steady_clock::duration watchdog{};
        std::chrono::steady_clock::time_point heard{};
        std::uint64_t seq = 0;
    };
    std::map<ClientId, Controller> controllers_;
    // The dead man's time for a new pilot: a controller's watchdog, else the server's.
    void pilot_timeout(std::optional<ClientId> pilot);
};

}  // namespace vizizaru::serve
