/*
 * Turns a request path into a page file and its content type. The leading slash is dropped, an
 * empty name becomes index.html, and the name must pass plain_file_name, so any path with a folder
 * in it finds nothing. Without a root, the built-in files are searched by exact name; with one,
 * only a regular file directly in that folder is read, whole and as bytes.
 */
#include "serve/page.hpp"

#include <fstream>
#include <sstream>

#include "serve/network_lines.hpp"

namespace vizizaru::serve {
namespace {

std::string type_of(std::string_view name) {
    auto ends = [&](std::string_view s) { return name.ends_with(s); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json") || ends(".webmanifest")) return "application/json";
    return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> page_file(std::string_view path,
                                  const std::optional<std::filesystem::path>& root) {
    // For "/" this gives "", then index.html; "/app.js" gives app.js, while "/a/b.js" keeps its
    // slash and fails the check below.
    std::string name(path.substr(path.starts_with('/') ? 1 : 0));
    if (name.empty()) name = "index.html";
    if (!plain_file_name(name)) return std::nullopt;
    if (!root) {
        for (const auto& file : embedded_files())
            if (file.name == name) return PageFile{type_of(name), std::string(file.body)};
        return std::nullopt;
    }
    const auto file = *root / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    return PageFile{type_of(name), body.str()};
}

}  // namespace vizizaru::serve
