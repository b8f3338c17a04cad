#pragma once
// How a keyframe program reads on the terminal: the listing of `play --check` and the axis
// text of the play command's progress lines.

#include <optional>
#include <string>

#include "output.hpp"
#include "zarvo/program.hpp"

namespace vizizaru {

// The set axes in the order pan, tilt, roll, e.g. "pan 30, roll -12.3"; empty when none is set.
std::string target_text(std::optional<double> pan, std::optional<double> tilt,
                        std::optional<double> roll);

// The listing of a validated program as lines of output: a header line and one line per
// keyframe, or with `json` one object {"keyframes":N,"name":…,"ok":true,"seconds":S}.
void print_program(output::ReplySink& replies, const zarvo::Program& program, bool json);

}  // namespace vizizaru
