#include "reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "words.hpp"

namespace vizizaru::shell {
namespace {

class PlainSource final : public Source {
  public:
    explicit PlainSource(int fd) : fd_(fd) {}

    void read(LineQueue& queue, int wake_fd) override {
        std::string pending;
        bool too_long = false;
        std::uint64_t number = 0;
        auto deliver = [&](std::string text) {
            Line line{++number, std::move(text), too_long};
            too_long = false;
            return feed(queue, std::move(line));
        };
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) return;  // the session is over
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (got == 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    if (!deliver(std::move(pending))) return;
                    pending.clear();
                } else if (pending.size() < kLongestLine) {
                    pending.push_back(buffer[i]);
                } else {
                    too_long = true;
                }
            }
        }
        // A last line without its newline still counts.
        if ((!pending.empty() || too_long) && !deliver(std::move(pending))) return;
        queue.end();
    }

  private:
    int fd_;
};

}  // namespace

bool feed(LineQueue& queue, Line line, bool in_turn) {
    if (!line.too_long) {
        auto words = split_words(line.text);
        if (words && words->empty()) return true;
        if (words && words->size() == 1 && !in_turn) {
            if ((*words)[0] == "stop") {
                queue.stop(std::move(line));
                return true;
            }
            if ((*words)[0] == "status") {
                queue.status(line.number);
                return true;
            }
        }
    }
    return queue.push(std::move(line));
}

std::unique_ptr<Source> plain_source(int fd) {
    return std::make_unique<PlainSource>(fd);
}

Reader::Reader(LineQueue& queue, std::unique_ptr<Source> source)
    : queue_(queue), source_(std::move(source)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    thread_ = std::thread([this] { source_->read(queue_, wake_[0]); });
}

Reader::~Reader() {
    queue_.shut();
    const char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

}  // namespace vizizaru::shell
