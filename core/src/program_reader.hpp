#pragma once
// The reader of program text: JSON to a Program, with the schema's own messages.

#include <string>
#include <string_view>

#include "zarvo/expected.hpp"
#include "zarvo/program.hpp"

namespace zarvo::program_reader {

// The program the text describes, not yet validated; or what is wrong with the text,
// ending with " at line {L} column {C}" (the place where reading stopped).
expected<Program, std::string> read(std::string_view text);

// Where reading stopped after `consumed` bytes of `text`: lines count from 1; the column is
// the number of characters read on that line (0 when nothing was read on it yet).
std::string position_text(std::string_view text, std::size_t consumed);

// A string as a JSON literal would spell it: quoted, with backslash escapes.
std::string json_quoted(std::string_view s);

}  // namespace zarvo::program_reader
