#pragma once
// The page the server gives a browser: its files are built into the program, so nothing is read
// from disk at run time; for development, a folder given with --web-root is served instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vizizaru::serve {

struct PageFile {
    std::string content_type;
    std::string body;
};

// The file at a request's path ("/" is the page itself), or nothing. With `root`, from that
// folder: only plain names of regular files inside it, never outside.
std::optional<PageFile> page_file(std::string_view path,
                                  const std::optional<std::filesystem::path>& root);

}  // namespace vizizaru::serve
