#pragma once
// Whole lines to standard output or standard error: each line is written at once under the
// stream's lock and flushed at its newline, also into a pipe, so lines never interleave.

#include <string_view>

namespace zarvo::console {

// Writes `text` and a newline to standard output.
void out(std::string_view text);
// Writes `text` and a newline to standard error.
void err(std::string_view text);

}  // namespace zarvo::console
