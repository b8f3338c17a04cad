// Reading a program from a file: the part of programs that touches the file system and waits
// on a user's Ctrl-C (a FIFO without a writer blocks like `cat`), in a thread or on an executor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarvo/cancel.hpp"
#include "zarvo/program.hpp"
#include "zarvo/program_file.hpp"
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

// The program in a file's text, or the messages of Program::load.
Result<Program> program_of(const std::filesystem::path& path,
                           expected<std::string, std::variant<std::string, Interrupted>> text) {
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

Result<Program> load_program(const std::filesystem::path& path, const Cancel* stop) {
    return program_of(path, read_file(path, stop));
}

// A file that may keep its reader waiting: a FIFO or a character device (a terminal).
bool may_block(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode));
}

// The whole of such a file, read as it comes (O_NONBLOCK) with waits on `executor` between.
// A FIFO opened this way reads as ended until a writer comes, so each read follows a wait: the
// first wait ends when a writer has written or come and gone. Nullopt when the executor cannot
// wait on the file (a device that never blocks, which the plain read then handles).
asio::awaitable<std::optional<expected<std::string, std::variant<std::string, Interrupted>>>>
read_as_it_comes(const std::filesystem::path& path, const Cancel& stop) {
    using Failure = std::variant<std::string, Interrupted>;
    using Text = expected<std::string, Failure>;
    auto why = [](int error) { return Text(unexpected<Failure>(Failure(
                                   std::generic_category().message(error)))); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) co_return why(errno);
    const auto executor = co_await asio::this_coro::executor;
    auto file = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
    // Fired from the signal watcher's thread: the wait is cancelled on its own executor.
    std::weak_ptr<asio::posix::stream_descriptor> weak = file;
    const Cancel::Hook hook = stop.on_cancel([weak, executor] {
        asio::post(executor, [weak] {
            if (auto f = weak.lock()) {
                boost::system::error_code ignored;
                f->cancel(ignored);
            }
        });
    });
    std::string text;
    char buffer[65536];
    for (;;) {
        if (stop.is_cancelled()) co_return Text(unexpected<Failure>(Interrupted{}));
        auto [waited] = co_await file->async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (stop.is_cancelled()) co_return Text(unexpected<Failure>(Interrupted{}));
        if (waited == asio::error::operation_not_supported) co_return std::nullopt;
        if (waited) co_return why(waited.value());
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) co_return why(errno);
            if (n == 0) co_return Text(std::move(text));
            if (text.size() + static_cast<std::size_t>(n) > kLargestProgramFile)
                co_return Text(unexpected<Failure>(Failure(fmt::format(
                    "the file is larger than {} MiB", kLargestProgramFile >> 20))));
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

asio::awaitable<Result<Program>> read_program(std::filesystem::path path, const Cancel& stop) {
    if (may_block(path)) {
        if (auto text = co_await read_as_it_comes(path, stop))
            co_return program_of(path, std::move(*text));
    }
    co_return load_program(path, &stop);
}

expected<Program, ProgramError> Program::load(const std::filesystem::path& path) {
    auto program = load_program(path, nullptr);
    if (!program) return program_error(program.error().payload());
    return std::move(*program);
}

Result<Program> Program::load(const std::filesystem::path& path, const Cancel& stop) {
    return load_program(path, &stop);
}

}  // namespace zarvo
