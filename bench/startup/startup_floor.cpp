// Loads what vizizaru loads and ends. Each library is used once, so that linking with
// --as-needed keeps it, but nothing is printed unless a word is given.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <qrencode.h>

int main(int argc, char**) {
    const std::string text = fmt::format("{} {}", argc, QRcode_APIVersionString());
    if (argc > 1) std::puts(text.c_str());
    return 0;
}
