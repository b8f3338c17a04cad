#pragma once
// Whole lines to standard output or standard error: each line is written at once under the
// stream's lock, straight to the file descriptor (also into a pipe), so lines never interleave.
//
// A stream whose reader has gone away is closed for good: nothing more is written to it and the
// hook set by `on_closed_output` learns why, once. The other stream carries on.

#include <functional>
#include <string_view>

namespace platform::console {

enum class Stream { out, err };

// Writes `text` and a newline to standard output.
void out(std::string_view text);
// Writes `text` and a newline to standard error.
void err(std::string_view text);
// Writes `text` as it stands to standard error (a status line redrawn in place).
void err_text(std::string_view text);

// Whether `stream` still takes writes.
bool is_open(Stream stream);

// Called, on the thread that wrote, the first time a write to a stream fails: `error` is the
// errno value. EPIPE means the reader closed its end. EIO (a terminal that has hung up) is
// dropped without a call: the hang-up itself ends the run. An empty function removes the hook.
void on_closed_output(std::function<void(Stream stream, int error)> hook);

}  // namespace platform::console
