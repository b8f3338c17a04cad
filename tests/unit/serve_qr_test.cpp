/*
 * Checks that qr_modules encodes an address as a QR code that an outside reader, zbarimg, decodes
 * back to the same text, and that qr_lines draws the code for a terminal with two module rows per
 * text line.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "process.hpp"
#include "serve/qr_text.hpp"

namespace {

using testing_support::TempDir;

// The code as a plain PBM picture, 4 pixels a module, with a quiet zone of 4 modules.
std::string write_pbm(const TempDir& dir, const std::vector<std::vector<bool>>& modules) {
    constexpr int kScale = 4, kQuiet = 4;
    const int n = static_cast<int>(modules.size());
    // With 4 quiet modules on each side and 4 pixels a module, a 21-module code becomes (21 + 8) *
    // 4 = 116 pixels square.
    const int size = (n + 2 * kQuiet) * kScale;
    std::string pbm = "P1\n" + std::to_string(size) + " " + std::to_string(size) + "\n";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Dividing by the scale and then removing the quiet zone gives module indices that are
            // negative or too large outside the code, and those pixels stay light.
            const int mx = x / kScale - kQuiet, my = y / kScale - kQuiet;
            const bool dark = mx >= 0 && my >= 0 && mx < n && my < n &&
                              modules[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)];
            pbm += dark ? "1 " : "0 ";
        }
        pbm += "\n";
    }
    return dir.write("code.pbm", pbm);
}

TEST(QrCode, AReaderThatIsNotOursReadsTheAddressBack) {
    const std::string address = "http://192.168.1.20:8080/#t=Ab3_x-9QzLmN0pRsTuVwXy";
    auto modules = vizizaru::serve::qr_modules(address);
    ASSERT_TRUE(modules) << modules.error();
    TempDir dir;
    const auto picture = write_pbm(dir, *modules);
    testing_support::RunOptions options;
    // --raw prints only the decoded text and --quiet drops the summary, so the output should be
    // exactly the address and a newline.
    options.args = {"--quiet", "--raw", picture};
    auto read = testing_support::run_program("/usr/bin/zbarimg", options);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, address + "\n");
}

TEST(QrCode, TheTerminalPictureHasTwoRowsOfModulesALineAndAQuietZone) {
    auto modules = vizizaru::serve::qr_modules("http://127.0.0.1:8080/#t=abc");
    auto lines = vizizaru::serve::qr_lines("http://127.0.0.1:8080/#t=abc");
    ASSERT_TRUE(modules && lines);
    const std::size_t size = modules->size() + 4;  // two light modules on each side
    // Each line holds two rows, rounded up for an odd count: 25 rows give 13 lines.
    EXPECT_EQ(lines->size(), (size + 1) / 2);
    for (const auto& line : *lines) {
        std::size_t cells = 0;  // one character a column: a space or a three-byte half block
        // A space steps one byte and any other character steps three, the UTF-8 length of a block
        // character.
        for (std::size_t i = 0; i < line.size(); i += line[i] == ' ' ? 1 : 3) ++cells;
        EXPECT_EQ(cells, size);
    }
    EXPECT_EQ(lines->front().substr(0, 3), "\u2588");  // the quiet zone is light
}

}  // namespace
