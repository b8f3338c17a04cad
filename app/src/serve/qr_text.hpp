#pragma once
// The address a phone opens, as a QR code a terminal can show: two rows of modules per line of
// text, drawn with half blocks in the text colour for light modules and left as background for
// dark ones, with the quiet zone readers need around it. On the usual dark terminal that is the
// code as printed; on a light one it shows inverted, which phone cameras also read.

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/expected.hpp"

namespace vizizaru::serve {

// The code's modules, row by row (true: dark), without the quiet zone.
zarvo::expected<std::vector<std::vector<bool>>, std::string> qr_modules(std::string_view text);

// The lines to print for `text`, each of the same width.
zarvo::expected<std::vector<std::string>, std::string> qr_lines(std::string_view text);

}  // namespace vizizaru::serve
