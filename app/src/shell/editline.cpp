/*
 * Loads libedit at run time with dlopen and binds each function the shell calls into a slot of an
 * Editline. editline() runs this load once and keeps either the table or the reason it failed for
 * the rest of the process.
 */
#include "shell/editline.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace vizizaru::shell {

namespace {

// The soname the build linked against (see app/CMakeLists.txt); the library's own ABI version.
#ifndef VIZIZARU_LIBEDIT_SONAME
#define VIZIZARU_LIBEDIT_SONAME "libedit.so.2"
#endif

std::expected<Editline, std::string> load() {
    // RTLD_NOW resolves every symbol during dlopen, so a library that cannot be linked fails here
    // rather than on a later call.
    void* lib = dlopen(VIZIZARU_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::unexpected(std::string(dlerror()));
    Editline e{};
    std::string missing;
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
        // Every slot is still bound, but only the first missing name is kept for the message.
        if (!slot && missing.empty()) missing = name;
    };
    bind(e.el_init, "el_init");
    bind(e.el_end, "el_end");
    bind(e.el_set, "el_set");
    bind(e.el_wset, "el_wset");
    bind(e.el_get, "el_get");
    bind(e.el_gets, "el_gets");
    bind(e.el_push, "el_push");
    bind(e.el_line, "el_line");
    bind(e.el_insertstr, "el_insertstr");
    bind(e.history_init, "history_init");
    bind(e.history_end, "history_end");
    bind(e.history, "history");
    if (!missing.empty())
        return std::unexpected(std::string(VIZIZARU_LIBEDIT_SONAME) + " has no " + missing);
    return e;
}

}  // namespace

std::expected<const Editline*, std::string> editline() {
    // A function-local static: the load runs once, safely from any thread, and a failure is kept
    // too and never retried.
    static const auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace vizizaru::shell
