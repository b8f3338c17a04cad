#pragma once
// Files the tool writes for the user are replaced whole or not at all.

#include <filesystem>
#include <string_view>

#include "zarvo/error.hpp"

namespace vizizaru {

// Writes `content` to a new file beside `path`, flushes it to the disk and renames it over
// `path`, so that a reader sees the old file or the new one, never a part. An existing file's
// permissions are kept; a new one gets the usual permissions (0666 less the umask). On failure
// nothing is left behind: "can't write {path}: {why}".
zarvo::Result<void> write_atomically(const std::filesystem::path& path, std::string_view content);

// The same, for callers that word the failure themselves: the errno value of what failed.
zarvo::expected<void, int> replace_file(const std::filesystem::path& path,
                                        std::string_view content);

}  // namespace vizizaru
