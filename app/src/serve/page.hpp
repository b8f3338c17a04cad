#pragma once
// The page the server gives a browser: its files are built into the program, so nothing is read
// from disk at run time; for development, a folder given with --web-root is served instead.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vizizaru::serve {

struct PageFile {
    std::string content_type;
    std::string body;
};

// One file of the page as built into the program (web/ in the source tree).
struct EmbeddedFile {
    std::string_view name;  // a plain file name: "index.html", "app.js"
    std::string_view body;
};

// The built-in files, written at build time by cmake/embed_files.cmake.
std::span<const EmbeddedFile> embedded_files();

// The file at a request's path ("/" is the page itself), or nothing. With `root`, from that
// folder: only plain names of regular files inside it, never outside.
std::optional<PageFile> page_file(std::string_view path,
                                  const std::optional<std::filesystem::path>& root);

}  // namespace vizizaru::serve
