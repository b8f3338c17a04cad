/*
 * Keeps at most one pilot, and reports each change of pilot as a from/to pair, or reports nothing
 * when nothing changed.
 */
#include "serve/lease.hpp"

namespace vizizaru::serve {

zarvo::expected<std::optional<LeaseChange>, std::string> Lease::take(ClientId client, Role role) {
    if (role == Role::viewer)
        return zarvo::unexpected(std::string("a viewer cannot take control; it may stop"));
    if (pilot_ == client) return std::optional<LeaseChange>{};
    // `from` is the previous pilot, which is empty when nobody held the lease, so taking a free
    // lease reports from nobody to `client`.
    LeaseChange change{pilot_, client};
    pilot_ = client;
    return std::optional<LeaseChange>{change};
}

std::optional<LeaseChange> Lease::release(ClientId client) {
    if (pilot_ != client) return std::nullopt;
    pilot_.reset();
    return LeaseChange{client, std::nullopt};
}

zarvo::expected<void, std::string> Lease::may_move(ClientId client) const {
    if (pilot_ == client) return {};
    if (pilot_) return zarvo::unexpected(std::string("another client has control; take it first"));
    return zarvo::unexpected(std::string("nobody has control; take it first"));
}

}  // namespace vizizaru::serve
