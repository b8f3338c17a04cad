#pragma once
// The reader beside the running command: a thread that reads standard input line by line
// into the queue, so that `stop` is read (and acted on) while a command runs.

#include <cstddef>
#include <memory>
#include <thread>

#include "line_queue.hpp"

namespace vizizaru::shell {

// The longest line kept; the rest of a longer line is read and dropped, and the line fails.
inline constexpr std::size_t kLongestLine = 64 * 1024;

// Hands one line read to the queue: `stop` and `status` act at once, blank lines and comments
// are skipped, the rest waits its turn. A line entered at the prompt, with nothing running,
// takes its turn like any other (`in_turn`), so that its output comes before the next prompt.
// False once the session is over.
bool feed(LineQueue& queue, Line line, bool in_turn = false);

// Where the reader's lines come from: a pipe or file, or the terminal's line editor.
class Source {
  public:
    virtual ~Source() = default;
    // Reads into `queue` until the end of input (then calls queue.end()) or until woken.
    virtual void read(LineQueue& queue, int wake_fd) = 0;
};

// Standard input that is not a terminal, read in blocks.
std::unique_ptr<Source> plain_source(int fd);

class Reader {
  public:
    Reader(LineQueue& queue, std::unique_ptr<Source> source);
    ~Reader();  // stops reading and waits for the thread
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

  private:
    LineQueue& queue_;
    std::unique_ptr<Source> source_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace vizizaru::shell
