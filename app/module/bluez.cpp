// vizizaru-bluez.so: the BlueZ backend behind one entry point (see app/src/bluez_module.hpp).
#include "bluez_module.hpp"

#include <type_traits>
#include <utility>

extern "C" __attribute__((visibility("default"))) bool vizizaru_bluez_open(
    unsigned long layout, const ble::bluez::Options& options, vizizaru::BluezOpened& opened) {
    if (layout != vizizaru::kBluezModuleLayout) return false;
    auto bluez = ble::bluez::open(options);
    if (bluez) {
        opened.manager = std::move(*bluez);
    } else {
        opened.missing = bluez.error().missing;
        opened.message = bluez.error().message();
    }
    return true;
}

// The loader checks the entry's type against this declaration.
static_assert(std::is_same_v<decltype(&vizizaru_bluez_open), vizizaru::BluezModuleEntry>);
