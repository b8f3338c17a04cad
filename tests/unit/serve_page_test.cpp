/*
 * Checks page_file, which maps a request path to a file and its content type, taken either from
 * the files built into the program or from a --web-root folder, and checks that the built-in files
 * match those in the web directory.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "serve/page.hpp"

namespace {

namespace fs = std::filesystem;
using vizizaru::serve::embedded_files;
using vizizaru::serve::page_file;

struct Case {
    const char* path;
    const char* type;  // nullptr: no such file
};

// The same rules for the built-in files and a --web-root folder: "/" is the page, plain names
// only, a type by the name's ending.
const Case kCases[] = {
    {"/", "text/html; charset=utf-8"},
    {"/index.html", "text/html; charset=utf-8"},
    {"/style.css", "text/css; charset=utf-8"},
    {"/app.js", "text/javascript; charset=utf-8"},
    {"/favicon.svg", "image/svg+xml"},
    {"/missing.js", nullptr},
    {"/../index.html", nullptr},
    {"/sub/index.html", nullptr},
    {"/.", nullptr},
};

TEST(PageFile, BuiltIn) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const auto file = page_file(c.path, std::nullopt);
        // A file is found exactly when the case names a type.
        ASSERT_EQ(file.has_value(), c.type != nullptr);
        if (file) {
            EXPECT_EQ(file->content_type, c.type);
        }
    }
    // The built-in files are those of web/, whole.
    for (const auto& file : embedded_files()) {
        SCOPED_TRACE(std::string(file.name));
        // WEB_DIR is a path supplied by the build; files are read in binary so bytes are compared
        // exactly as stored.
        std::ifstream in(fs::path(WEB_DIR) / std::string(file.name), std::ios::binary);
        ASSERT_TRUE(in);
        const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(file.body, on_disk);
    }
    // "/" serves the same body as /index.html.
    EXPECT_EQ(page_file("/", std::nullopt)->body, page_file("/index.html", std::nullopt)->body);
}

TEST(PageFile, FromAFolder) {
    // The folder sits in the system temp directory and is removed first, so files left by an
    // earlier run cannot change the result.
    const fs::path root = fs::temp_directory_path() / "vizizaru-page-test";
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    for (const char* name : {"index.html", "style.css", "app.js", "favicon.svg", "sub/index.html"})
        std::ofstream(root / name) << name;
    std::ofstream(root.parent_path() / "index.html.outside") << "outside";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const auto file = page_file(c.path, root);
        ASSERT_EQ(file.has_value(), c.type != nullptr);
        if (file) {
            EXPECT_EQ(file->content_type, c.type);
        }
    }
    EXPECT_EQ(page_file("/", root)->body, "index.html");
    fs::create_directories(root / "folder.js");
    // A directory is refused even when its name ends like a script.
    EXPECT_FALSE(page_file("/folder.js", root));  // not a regular file
    fs::remove_all(root);
    fs::remove(root.parent_path() / "index.html.outside");
}

}  // namespace
