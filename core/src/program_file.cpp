// Reading a program from a file: the part of programs that touches the file system and waits
// on a user's Ctrl-C (a FIFO without a writer blocks like `cat`).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "zarvo/cancel.hpp"
#include "zarvo/program.hpp"
#include "zarvo/utf8.hpp"

namespace zarvo {
namespace {

unexpected<ProgramError> program_error(std::string text) {
    return unexpected<ProgramError>(ProgramError{std::move(text)});
}

struct Interrupted {};

// Whether a wait of open() or read() that a signal broke should end: the signal's watcher
// fires `stop` moments after the kernel breaks the wait, so give it that moment.
bool stop_after_signal(const Cancel* stop) {
    if (!stop) return false;
    for (int i = 0; i < 2000 && !stop->is_cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stop->is_cancelled();
}

// The whole file, or why it could not be read. A file that blocks (a FIFO without a writer)
// blocks here as it would for `cat`, until `stop` fires.
expected<std::string, std::variant<std::string, Interrupted>> read_file(
    const std::filesystem::path& path, const Cancel* stop) {
    using Failure = std::variant<std::string, Interrupted>;
    auto why = [](int error) {
        return unexpected<Failure>(Failure(std::generic_category().message(error)));
    };
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != EINTR) return why(errno);
        if (stop_after_signal(stop)) return unexpected<Failure>(Interrupted{});
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            if (!stop_after_signal(stop)) continue;
            ::close(fd);
            return unexpected<Failure>(Interrupted{});
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return why(error);
        }
        if (n == 0) break;
        // A device or a runaway file would otherwise be read until memory runs out.
        if (text.size() + static_cast<std::size_t>(n) > kLargestProgramFile) {
            ::close(fd);
            return unexpected<Failure>(
                Failure(fmt::format("the file is larger than {} MiB", kLargestProgramFile >> 20)));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

Result<Program> load_program(const std::filesystem::path& path, const Cancel* stop) {
    const std::string shown = path.string();
    auto text = read_file(path, stop);
    if (!text) {
        if (std::holds_alternative<Interrupted>(text.error())) return fail(Error::cancelled());
        return fail(Error::program(
            {fmt::format("can't read {}: {}", shown, std::get<std::string>(text.error()))}));
    }
    if (!valid_utf8(*text))
        return fail(Error::program(
            {fmt::format("can't read {}: the file is not valid UTF-8 text", shown)}));
    auto program = Program::from_json(*text);
    if (!program)
        return fail(Error::program({fmt::format("{}: {}", shown, program.error().text())}));
    return std::move(*program);
}

}  // namespace

expected<Program, ProgramError> Program::load(const std::filesystem::path& path) {
    auto program = load_program(path, nullptr);
    if (!program) return program_error(program.error().payload());
    return std::move(*program);
}

Result<Program> Program::load(const std::filesystem::path& path, const Cancel& stop) {
    return load_program(path, &stop);
}

}  // namespace zarvo
