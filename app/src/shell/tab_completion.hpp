#pragma once
// Tab completion of a session line, from the command registry: command names, every option of
// the command being typed, and file names where a command or option takes a file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vizizaru::shell {

// The completions of the word that ends at `cursor` in `line`, in order.
std::vector<std::string> completions(std::string_view line, std::size_t cursor);

}  // namespace vizizaru::shell
