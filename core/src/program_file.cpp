// Reading a program from a file: the part of programs that touches the file system. A file
// that can keep its reader waiting (a FIFO without a writer, like `cat`) is waited on by the
// caller's executor, which a user's Ctrl-C ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarvo/cancel.hpp"
#include "zarvo/program.hpp"
#include "zarvo/program_file.hpp"
#include "zarvo/utf8.hpp"

namespace zarvo {
namespace {

struct Interrupted {};
using Failure = std::variant<std::string, Interrupted>;
using Text = expected<std::string, Failure>;

Text failed(int error) {
    return unexpected<Failure>(Failure(std::generic_category().message(error)));
}

// Adds `n` bytes read to `text`, or says why not: a device or a runaway file would otherwise be
// read until memory runs out.
std::optional<Failure> take(std::string& text, const char* bytes, ssize_t n) {
    if (text.size() + static_cast<std::size_t>(n) > kLargestProgramFile)
        return Failure(fmt::format("the file is larger than {} MiB", kLargestProgramFile >> 20));
    text.append(bytes, static_cast<std::size_t>(n));
    return std::nullopt;
}

// The whole file, or why it could not be read: a file that cannot keep its reader waiting.
Text read_file(const std::filesystem::path& path) {
    int fd = -1;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        if (n == 0) break;
        if (auto refused = take(text, buffer, n)) {
            ::close(fd);
            return unexpected<Failure>(std::move(*refused));
        }
    }
    ::close(fd);
    return text;
}

// The program in a file's text, or the messages of Program::load.
Result<Program> program_of(const std::filesystem::path& path, Text text) {
    const std::string shown = path.string();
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

// A file that may keep its reader waiting: a FIFO or a character device (a terminal).
bool may_block(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode));
}

// The whole of such a file, read as it comes (O_NONBLOCK) with waits on the caller's executor
// between, each raced against `stop`. A FIFO opened this way reads as ended until a writer
// comes, so each read follows a wait: the first wait ends when a writer has written or come and
// gone. Nullopt when the executor cannot wait on the file (a device that never blocks, which
// the plain read then handles).
asio::awaitable<std::optional<Text>> read_as_it_comes(const std::filesystem::path& path,
                                                      const Cancel& stop) {
    using namespace asio::experimental::awaitable_operators;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) co_return failed(errno);
    asio::posix::stream_descriptor file(co_await asio::this_coro::executor, fd);
    std::string text;
    char buffer[65536];
    for (;;) {
        if (stop.is_cancelled()) co_return Text(unexpected<Failure>(Interrupted{}));
        // (Named before the co_await: the g++ 12 caveat, ble/one_shot.hpp.)
        auto readable = file.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
        auto stopped = stop.cancelled();
        auto first = co_await (std::move(readable) || std::move(stopped));
        if (first.index() == 1) co_return Text(unexpected<Failure>(Interrupted{}));
        const auto [waited] = std::get<0>(first);
        if (waited == asio::error::operation_not_supported) co_return std::nullopt;
        if (waited) co_return failed(waited.value());
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) co_return failed(errno);
            if (n == 0) co_return Text(std::move(text));
            if (auto refused = take(text, buffer, n))
                co_return Text(unexpected<Failure>(std::move(*refused)));
        }
    }
}

}  // namespace

asio::awaitable<Result<Program>> read_program(std::filesystem::path path, const Cancel& stop) {
    if (may_block(path)) {
        if (auto text = co_await read_as_it_comes(path, stop))
            co_return program_of(path, std::move(*text));
    }
    co_return program_of(path, read_file(path));
}

expected<Program, ProgramError> Program::load(const std::filesystem::path& path) {
    auto program = program_of(path, read_file(path));
    if (!program) return unexpected<ProgramError>(ProgramError{program.error().payload()});
    return std::move(*program);
}

}  // namespace zarvo
