#pragma once
// Writing a keyframe program file: the text the program reader reads back to the same program,
// and a save that never leaves a half-written file behind.

#include <filesystem>
#include <string>

#include "zarvo/error.hpp"
#include "zarvo/program.hpp"

namespace vizizaru {

// The program as JSON text: keys in the order of the format's tables, an absent name or axis
// left out, numbers in their shortest round-trip form, two-space indents, a final newline.
std::string program_text(const zarvo::Program& program);

// Validates `program`, then writes it to a new file beside `path` and renames that over `path`:
// a reader sees the old file or the new one, never a mix. An existing file keeps its
// permissions, and a symbolic link keeps pointing where it did (its target is replaced).
zarvo::Result<void> save_program(const std::filesystem::path& path, const zarvo::Program& program);

}  // namespace vizizaru
