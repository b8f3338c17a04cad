#pragma once
// A session line split into words as a POSIX shell splits a simple command: single quotes,
// double quotes with backslash escapes, a backslash outside quotes, `#` starting a comment.
// There are no variables, no globbing and no pipes: `$`, `*` and `|` are plain characters.

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/expected.hpp"

namespace vizizaru::session {

// The words of a line (none for a blank line or a comment), or what keeps it from being split.
using Words = zarvo::expected<std::vector<std::string>, std::string>;

Words split_words(std::string_view line);

}  // namespace vizizaru::session
