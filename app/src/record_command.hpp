#pragma once
// `vizizaru record PROGRAM`: the checks made before anything else, for the entry point.

#include <optional>

#include "cli.hpp"

namespace vizizaru {

// The status to end with at once when `record` cannot run here (no terminal, or --json, which
// has no meaning for a display drawn in place), after its message on standard error; nothing
// for every other command.
std::optional<int> refuse_record(const Cli& cli);

}  // namespace vizizaru
