#pragma once
// The command's output: whole lines, JSON values one per line, to the reply sink of whoever
// asked for the command (standard output and error for a one-shot run).

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/console.hpp"
#include "zarvo/error.hpp"

namespace vizizaru::output {

using platform::console::err;
using platform::console::out;

// Where a command's replies go: lines of output, error lines, and JSON values (each one line of
// output). Writes come from the command's own thread; a sink shared by several commands at once
// keeps each line whole.
class ReplySink {
  public:
    virtual ~ReplySink() = default;
    virtual void out(std::string_view line) = 0;
    virtual void err(std::string_view line) = 0;
    // The replies that follow answer the line with this number out of turn (`status`, answered
    // while another line runs), until told nothing. A sink that tells lines apart uses it.
    virtual void answering(std::optional<std::uint64_t> /*number*/) {}

    // One compact JSON value as a line of output. Objects of `nlohmann::json` keep their keys
    // sorted; `ordered_json` keeps declaration order. Non-finite numbers are null.
    void json_line(const nlohmann::json& value);
    void json_line(const nlohmann::ordered_json& value);
};

// Standard output and standard error, each line written at once under the stream's lock.
ReplySink& standard_streams();

// A sink that keeps nothing: for work whose replies nobody reads.
ReplySink& discard();

// json_line on standard output.
void json_line(const nlohmann::json& value);
void json_line(const nlohmann::ordered_json& value);

// A number for JSON output: null when not finite (nlohmann writes 17.0 for a whole double).
nlohmann::json json_number(double x);

// The final report of an error that ended a run: "vizizaru: …" as an error line, or with --json
// the object {"error":"…"} as a line of output.
void report_error(ReplySink& replies, const zarvo::Error& error, bool json);
void report_error(const zarvo::Error& error, bool json);

}  // namespace vizizaru::output
