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

// The words as a line that split_words() reads back into the same words: each in single quotes
// unless it is made only of characters that need none.
std::string join_words(const std::vector<std::string>& words);

}  // namespace vizizaru::session
