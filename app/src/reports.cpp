/*
 * Turns a move's acknowledgement and the connection's last attitude reading into user-facing
 * lines, as JSON objects or as text, through an output::ReplySink. ack_name supplies the ack word
 * for report_ack's JSON form, and attitude_json supplies the attitude object for report_end's JSON
 * form.
 */
#include "reports.hpp"

#include <fmt/format.h>

#include "output.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru {

std::string ack_name(const zarvo::MoveAck& ack) {
    switch (ack.kind) {
        case zarvo::MoveAck::Kind::Accepted:
            return "accepted";
        case zarvo::MoveAck::Kind::Rejected:
            return fmt::format("rejected:{}", ack.code);
        case zarvo::MoveAck::Kind::Unconfirmed:
            // Unconfirmed leaves the switch, so it and any kind value matched by no case end at
            // the final return as "unconfirmed".
            break;
    }
    return "unconfirmed";
}

void report_ack(output::ReplySink& replies, const zarvo::MoveAck& ack, bool json) {
    if (json) {
        // JSON mode writes one line for every kind, accepted included, whereas text mode says
        // nothing for an accepted move.
        replies.json_line(nlohmann::json{{"ack", ack_name(ack)}, {"event", "moving"}});
        return;
    }
    switch (ack.kind) {
        case zarvo::MoveAck::Kind::Accepted:
            break;
        case zarvo::MoveAck::Kind::Rejected:
            // Rejections go to the error stream as warnings, not failures; the caller carries on.
            replies.err(
                fmt::format("warning: the gimbal answered the move with code {}", ack.code));
            break;
        case zarvo::MoveAck::Kind::Unconfirmed:
            replies.err("warning: no ACK for the move after 3 tries (it may still move)");
            break;
    }
}

nlohmann::json attitude_json(const zarvo::Attitude& attitude) {
    return nlohmann::json{{"pan", output::json_number(attitude.pan)},
                          {"roll", output::json_number(attitude.roll)},
                          {"tilt", output::json_number(attitude.tilt)}};
}

void report_end(output::ReplySink& replies, const zarvo::Zarvo& connection, bool json,
                std::string_view status) {
    // The reading is taken once, so both forms report the same snapshot; when empty, JSON carries
    // null and text drops the numbers.
    const auto reading = connection.attitude();
    if (json) {
        replies.json_line(nlohmann::json{
            {"attitude", reading ? attitude_json(reading->attitude) : nlohmann::json(nullptr)},
            {"event", "end"},
            {"status", status}});
        return;
    }
    if (!reading) {
        replies.out(status);
        return;
    }
    const zarvo::Attitude& a = reading->attitude;
    // Text order is pan, tilt, roll, each formatted by zarvo::fmt_num rather than as a JSON
    // number.
    replies.out(fmt::format("{}: pan {}  tilt {}  roll {}", status, zarvo::fmt_num(a.pan),
                            zarvo::fmt_num(a.tilt), zarvo::fmt_num(a.roll)));
}

void report_end(const zarvo::Zarvo& connection, bool json, std::string_view status) {
    report_end(output::standard_streams(), connection, json, status);
}

}  // namespace vizizaru
