#pragma once
// Who may move the gimbal among the clients of a server: one pilot at a time. A client with the
// full token takes the lease (the old pilot loses it and both are told), gives it back, or loses
// it by going away; a viewer watches and may stop, never take. Every change is returned so the
// server can stop the old pilot's motion and tell the clients.

#include <cstdint>
#include <optional>
#include <string>

#include "zarvo/expected.hpp"

namespace vizizaru::serve {

using ClientId = std::uint64_t;

enum class Role { operator_, viewer };

// A change of pilot: from whom (nobody: none) to whom (nobody: none).
struct LeaseChange {
    std::optional<ClientId> from;
    std::optional<ClientId> to;
    bool operator==(const LeaseChange&) const = default;
};

class Lease {
  public:
    // `client` becomes the pilot. Nothing changes (and nothing is returned) when it already is;
    // a viewer is refused.
    zarvo::expected<std::optional<LeaseChange>, std::string> take(ClientId client, Role role);

    // The pilot gives the lease back; nothing when `client` is not the pilot.
    std::optional<LeaseChange> release(ClientId client);

    // `client` went away: as release().
    std::optional<LeaseChange> gone(ClientId client) { return release(client); }

    std::optional<ClientId> pilot() const { return pilot_; }
    bool is_pilot(ClientId client) const { return pilot_ == client; }

    // Whether `client` may run what moves the gimbal, and why not.
    zarvo::expected<void, std::string> may_move(ClientId client) const;

  private:
    std::optional<ClientId> pilot_;
};

}  // namespace vizizaru::serve
