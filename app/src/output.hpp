#pragma once
// The command's output: whole lines, JSON values one per line.

#include <nlohmann/json.hpp>

#include "zarvo/console.hpp"
#include "zarvo/error.hpp"

namespace vizizaru::output {

using zarvo::console::err;
using zarvo::console::out;

// One compact JSON value on its own line of standard output. Objects of `nlohmann::json`
// keep their keys sorted; `ordered_json` keeps declaration order. Non-finite numbers are null.
void json_line(const nlohmann::json& value);
void json_line(const nlohmann::ordered_json& value);

// A number for JSON output: null when not finite (nlohmann writes 17.0 for a whole double).
nlohmann::json json_number(double x);

// The final report of an error that ended a run: "vizizaru: …" on standard error, or with
// --json the object {"error":"…"} on standard output.
void report_error(const zarvo::Error& error, bool json);

}  // namespace vizizaru::output
