#pragma once
// libedit, loaded when a shell first prompts on a terminal instead of linked: the library and
// what it brings (libtinfo, libbsd, libmd) would otherwise be loaded by every run, `--help` and
// the short one-shot commands included, whose start-up is most of their time.

#include <histedit.h>

#include <expected>
#include <string>

namespace vizizaru::shell {

// The functions of libedit that the shell calls, by their own names and types.
struct Editline {
    decltype(&::el_init) el_init;
    decltype(&::el_end) el_end;
    decltype(&::el_set) el_set;
    decltype(&::el_wset) el_wset;
    decltype(&::el_get) el_get;
    decltype(&::el_gets) el_gets;
    decltype(&::el_push) el_push;
    decltype(&::el_line) el_line;
    decltype(&::el_insertstr) el_insertstr;
    decltype(&::history_init) history_init;
    decltype(&::history_end) history_end;
    decltype(&::history) history;
};

// Loads the library the first time (it then stays for the process's life), or says why it could
// not be loaded. Any thread.
std::expected<const Editline*, std::string> editline();

}  // namespace vizizaru::shell
