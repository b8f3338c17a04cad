#pragma once
// The BlueZ backend lives in a module of its own (vizizaru-bluez.so), loaded only by the
// commands that reach Bluetooth: the D-Bus library and what it pulls in (libsystemd and its
// compression and crypto libraries) then cost nothing to `--help`, `play --check` or
// `--simulate`, whose start-up is most of their run.
//
// The module is built with the program from the same sources and flags; its one entry point
// fills a `BluezOpened`. Everything else it holds (its copy of the backend, Asio's code) stays
// private to it, and what crosses over are the central interface's objects.

#include <string>

#include "ble/bluez.hpp"
#include "ble/expected.hpp"

namespace vizizaru {

// What the module's entry point gives back: a manager, or why BlueZ could not be reached.
struct BluezOpened {
    ble::ManagerPtr manager;
    ble::bluez::Unavailable::Missing missing = ble::bluez::Unavailable::Missing::Bluez;
    std::string message;  // when there is no manager: what is missing, with the D-Bus detail
};

// The entry point's name and type. `layout` is the caller's `kBluezModuleLayout`: a module from
// another build refuses it rather than misread the structures.
inline constexpr const char* kBluezModuleEntry = "vizizaru_bluez_open";
using BluezModuleEntry = bool (*)(unsigned long layout, const ble::bluez::Options& options,
                                  BluezOpened& opened);
inline constexpr unsigned long kBluezModuleLayout =
    (1ul << 32) | (sizeof(ble::bluez::Options) << 16) | sizeof(BluezOpened);

// Loads the module (next to the program in the build tree, in the library directory's
// vizizaru/ once installed) and returns its entry point, or says why it could not.
ble::expected<BluezModuleEntry, std::string> load_bluez_module();

}  // namespace vizizaru
