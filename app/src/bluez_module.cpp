#include "bluez_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace vizizaru {

namespace {

// Where an installed program finds its modules, relative to its own directory (set by the build
// from the install layout, e.g. ../lib/x86_64-linux-gnu/vizizaru).
#ifndef VIZIZARU_MODULE_DIR
#define VIZIZARU_MODULE_DIR "../lib/vizizaru"
#endif
constexpr const char* kModuleFile = "vizizaru-bluez.so";

}  // namespace

ble::expected<BluezModuleEntry, std::string> load_bluez_module() {
    // Only beside the program or in its own library directory: never a search path, which the
    // environment could point elsewhere.
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ble::unexpected("can't find the program's own directory: " + ec.message());
    const auto dir = program.parent_path();
    const std::array candidates{dir / kModuleFile, dir / VIZIZARU_MODULE_DIR / kModuleFile};
    std::string why;
    for (const auto& path : candidates) {
        if (!std::filesystem::exists(path, ec)) continue;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            why = dlerror();
            continue;
        }
        // Never closed: the managers it makes, and their threads, live until the process ends.
        auto entry = reinterpret_cast<BluezModuleEntry>(dlsym(module, kBluezModuleEntry));
        if (!entry) return ble::unexpected(path.string() + " has no entry point");
        return entry;
    }
    if (why.empty())
        why = "no " + std::string(kModuleFile) + " beside the program or in " +
              candidates[1].parent_path().lexically_normal().string();
    return ble::unexpected(why);
}

}  // namespace vizizaru
