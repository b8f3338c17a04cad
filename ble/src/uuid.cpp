/*
 * Expands 16-bit short UUIDs onto the Bluetooth base UUID, e.g. 0x180d gives
 * 0000180d-0000-1000-8000-00805f9b34fb, and lowercases UUID text so comparisons ignore case.
 */
#include <cctype>

#include <fmt/format.h>

#include "ble/central.hpp"

namespace ble {

Uuid uuid16(std::uint16_t short_uuid) {
    return fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", short_uuid);
}

Uuid normalise_uuid(std::string_view text) {
    Uuid out;
    out.reserve(text.size());
    for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

}  // namespace ble
