/*
 * Implements the reply sinks. One sink forwards lines to the console's locked writers and another
 * drops them. JSON values are serialized compactly onto one output line, and error reports become
 * either a JSON object or a prefixed error line. The free functions route through the one
 * process-wide standard-streams sink.
 */
#include "output.hpp"

#include <cmath>

namespace vizizaru::output {
namespace {

class StandardStreams final : public ReplySink {
  public:
    void out(std::string_view line) override { platform::console::out(line); }
    void err(std::string_view line) override { platform::console::err(line); }
};

}  // namespace

void ReplySink::json_line(const nlohmann::json& value) {
    // An indent of -1 keeps the value on one compact line with no newlines inside. The replace
    // handler substitutes invalid UTF-8 in strings instead of letting dump throw.
    out(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ReplySink::json_line(const nlohmann::ordered_json& value) {
    out(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

ReplySink& discard() {
    class Discard final : public ReplySink {
      public:
        void out(std::string_view) override {}
        void err(std::string_view) override {}
    };
    static auto* sink = new Discard;  // never destroyed, as standard_streams() below
    return *sink;
}

ReplySink& standard_streams() {
    // Never destroyed: a background thread may still write while the process exits.
    static auto* streams = new StandardStreams;
    return *streams;
}

void json_line(const nlohmann::json& value) {
    standard_streams().json_line(value);
}

void json_line(const nlohmann::ordered_json& value) {
    standard_streams().json_line(value);
}

nlohmann::json json_number(double x) {
    // JSON has no NaN or infinity, so for example 0.0/0.0 is reported as null.
    if (!std::isfinite(x)) return nullptr;
    return x;
}

void report_error(ReplySink& replies, const zarvo::Error& error, bool json) {
    if (json) {
        replies.json_line(nlohmann::json{{"error", error.display()}});
    } else {
        // The error goes on standard error rather than output, so output keeps only real results.
        replies.err("vizizaru: " + error.display());
    }
}

void report_error(const zarvo::Error& error, bool json) {
    report_error(standard_streams(), error, json);
}

}  // namespace vizizaru::output
