/*
 * Encodes text as a QR code with libqrencode and renders it as terminal lines. qr_modules copies
 * the module grid out of the library's buffer, and qr_lines frames that grid with a quiet zone and
 * packs two module rows into each line of half-block characters.
 */
#include "serve/qr_text.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vizizaru::serve {
namespace {

constexpr int kQuietZone = 2;  // modules of light field around the code

}  // namespace

zarvo::expected<std::vector<std::vector<bool>>, std::string> qr_modules(std::string_view text) {
    const std::string data(text);
    // The unique_ptr frees the library's QRcode on every return; version 0 lets the library pick
    // the smallest size that fits, and level L keeps it small.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
    if (!code)
        return zarvo::unexpected("cannot draw the address as a QR code: " +
                                 std::string(std::strerror(errno)));
    const int n = code->width;
    std::vector<std::vector<bool>> rows(static_cast<std::size_t>(n),
                                        std::vector<bool>(static_cast<std::size_t>(n)));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                (code->data[y * n + x] & 1) != 0;
    return rows;
}

zarvo::expected<std::vector<std::string>, std::string> qr_lines(std::string_view text) {
    auto modules = qr_modules(text);
    if (!modules) return zarvo::unexpected(modules.error());
    const int n = static_cast<int>(modules->size());
    const int size = n + 2 * kQuietZone;
    // Light (true) outside the code and for its light modules.
    auto light = [&](int x, int y) {
        x -= kQuietZone;
        y -= kQuietZone;
        if (x < 0 || y < 0 || x >= n || y >= n) return true;
        return !(*modules)[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
    };
    std::vector<std::string> lines;
    for (int y = 0; y < size; y += 2) {
        std::string line;
        for (int x = 0; x < size; ++x) {
            const bool top = light(x, y);
            // QR widths are odd, 21 for the smallest, so with the quiet zone the size is 25 and
            // the last of 13 lines has no lower row; it counts as dark, so only the upper half is
            // drawn.
            const bool bottom = y + 1 < size ? light(x, y + 1) : false;
            line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace vizizaru::serve
