/*
 * Runs a Source on its own thread, feeding a session::SourceHandle, and stops it through a wake
 * pipe. PlainSource reads a pipe or file in 4096-byte blocks and splits the bytes at each newline
 * into numbered lines. Reader's destructor closes the handle, writes a byte to the pipe so that
 * the source's poll returns, then joins the thread.
 */
#include "reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vizizaru::shell {
namespace {

class PlainSource final : public Source {
  public:
    explicit PlainSource(int fd) : fd_(fd) {}

    void read(session::SourceHandle& source, int wake_fd) override {
        std::string pending;
        bool too_long = false;
        std::uint64_t number = 0;
        auto deliver = [&](std::string text) {
            // Numbers count every newline, blank lines included, and too_long belongs to the line
            // being delivered before it is reset for the next.
            Line line{++number, std::move(text), too_long};
            too_long = false;
            return source.submit(std::move(line));
        };
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // A poll error other than EINTR ends reading as if the input had ended.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The wake pipe is checked before reading, so once it is written no more input is
            // taken, and no source.end() is sent.
            if (fds[1].revents) return;  // the session is over
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (got == 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    // When submit answers false the session takes no more lines, and reading stops
                    // without source.end().
                    if (!deliver(std::move(pending))) return;
                    pending.clear();
                } else if (pending.size() < kLongestLine) {
                    pending.push_back(buffer[i]);
                } else {
                    // Bytes past kLongestLine are dropped: the line keeps only its start and is
                    // marked too long.
                    too_long = true;
                }
            }
        }
        // A last line without its newline still counts.
        if ((!pending.empty() || too_long) && !deliver(std::move(pending))) return;
        // Reached on end of file or on a read or poll error.
        source.end();
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<Source> plain_source(int fd) {
    return std::make_unique<PlainSource>(fd);
}

Reader::Reader(session::SourceHandle& lines, std::unique_ptr<Source> source)
    : lines_(lines), source_(std::move(source)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    // The thread starts only after the pipe exists, since the source polls wake_[0] from its first
    // wait.
    thread_ = std::thread([this] { source_->read(lines_, wake_[0]); });
}

Reader::~Reader() {
    lines_.close();
    const char byte = 1;
    // The byte makes wake_[0] readable, so a source blocked in poll returns; join then waits for
    // read() to finish.
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

}  // namespace vizizaru::shell
