/*
 * Each call writes one line to stdout or stderr. The newline is appended first so the whole line
 * goes out in one fwrite under that stream's own mutex, then the stream is flushed, so concurrent
 * callers never interleave within a line.
 */
#include "zarvo/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zarvo::console {
namespace {

void write_line(std::FILE* stream, std::mutex& lock, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    // The line is built before locking, so the lock covers only the write and flush.
    std::lock_guard g(lock);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::mutex out_lock;
std::mutex err_lock;

}  // namespace

void out(std::string_view text) {
    write_line(stdout, out_lock, text);
}
void err(std::string_view text) {
    write_line(stderr, err_lock, text);
}

}  // namespace zarvo::console
