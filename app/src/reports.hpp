#pragma once
// The reports the motion commands share with the play command: what a move's acknowledgement
// means for the user, and the end report with the last known attitude.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "output.hpp"
#include "zarvo/link.hpp"

namespace vizizaru {

// "accepted", "rejected:{code}" or "unconfirmed".
std::string ack_name(const zarvo::MoveAck& ack);

// With `json` the object {"ack":…,"event":"moving"}; otherwise a warning (an error line) for a
// rejected or unconfirmed move, nothing for an accepted one.
void report_ack(output::ReplySink& replies, const zarvo::MoveAck& ack, bool json);

// "{status}: pan …  tilt …  roll …" (or the status word alone when no attitude has come), or
// with `json` {"attitude":{…}|null,"event":"end","status":…}, as a line of output.
void report_end(output::ReplySink& replies, const zarvo::Zarvo& connection, bool json,
                std::string_view status);
// The same on standard output.
void report_end(const zarvo::Zarvo& connection, bool json, std::string_view status);

// An attitude as a JSON object: {"pan":…,"roll":…,"tilt":…}.
nlohmann::json attitude_json(const zarvo::Attitude& attitude);

}  // namespace vizizaru
