#pragma once
// The reader beside the running command: a thread that reads standard input line by line
// into the session, so that `stop` is read (and acted on) while a command runs.

#include <cstddef>
#include <memory>
#include <thread>

#include "session/engine.hpp"

namespace vizizaru::shell {

using session::kLongestLine;
using session::Line;

// Where the reader's lines come from: a pipe or file, or the terminal's line editor.
class Source {
  public:
    virtual ~Source() = default;
    // Hands the lines read to `source` until the end of input (then calls source.end()) or
    // until woken.
    virtual void read(session::SourceHandle& source, int wake_fd) = 0;
};

// Standard input that is not a terminal, read in blocks.
std::unique_ptr<Source> plain_source(int fd);

class Reader {
  public:
    Reader(session::SourceHandle& lines, std::unique_ptr<Source> source);
    ~Reader();  // stops reading, closes the input and waits for the thread
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

  private:
    session::SourceHandle& lines_;
    std::unique_ptr<Source> source_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace vizizaru::shell
