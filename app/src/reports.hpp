#pragma once
// The reports the motion commands share with the play command: what a move's acknowledgement
// means for the user, and the end report with the last known attitude.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarvo/link.hpp"

namespace vizizaru {

// "accepted", "rejected:{code}" or "unconfirmed".
std::string ack_name(const zarvo::MoveAck& ack);

// With `json` the object {"ack":…,"event":"moving"} on standard output; otherwise a warning on
// standard error for a rejected or unconfirmed move, nothing for an accepted one.
void report_ack(const zarvo::MoveAck& ack, bool json);

// "{status}: pan …  tilt …  roll …" (or the status word alone when no attitude has come), or
// with `json` {"attitude":{…}|null,"event":"end","status":…}, on standard output.
void report_end(const zarvo::Zarvo& connection, bool json, std::string_view status);

// An attitude as a JSON object: {"pan":…,"roll":…,"tilt":…}.
nlohmann::json attitude_json(const zarvo::Attitude& attitude);

}  // namespace vizizaru
