#pragma once
// The lines between the session's reader (a thread beside the running command) and the
// session: a bounded queue, so that reading pauses while it is full, and `stop`, which does
// not wait its turn.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zarvo/cancel.hpp"
#include "zarvo/channels.hpp"

namespace vizizaru::shell {

struct Line {
    std::uint64_t number = 0;  // from 1, counting every line read, blank ones too
    std::string text;
    bool too_long = false;  // longer than the reader keeps; `text` holds only its start
};

// What the session takes from the queue next.
struct Input {
    enum class Kind { line, stop, end };
    Kind kind = Kind::line;
    Line line;                  // line: the line; stop: the stop line itself
    std::vector<Line> dropped;  // stop: the lines that were waiting and will not run
    zarvo::Cancel cancel;       // line: the command's own, fired by stop and interrupt()
    bool interrupted = false;   // stop: a Ctrl-C's, with no line of its own
};

class LineQueue {
  public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // --- The reader's side (any thread)

    // Queues a line; waits while the queue is full. False once the session is over.
    bool push(Line line);
    // Acts at once: fires the running command's Cancel, drops the waiting lines, and queues the
    // stop ahead of the lines read after it (behind an earlier stop), so the session reports it
    // after the command it ended.
    void stop(Line line);
    // Ctrl-C on a terminal: fires the running command's Cancel and drops the lines typed
    // ahead of it, as a terminal drops what is typed ahead when Ctrl-C interrupts a program.
    enum class Interrupted { nothing_runs, command, again };
    Interrupted interrupt();
    // No more input.
    void end();
    // Nothing is queued or running: a prompt now follows the last command's output.
    bool idle() const;
    // Called whenever the queue may have become idle, under the queue's lock: it must only
    // wake the reader. An empty function ends the calls.
    void on_idle(std::function<void()> wake);
    // Called with the line number of a `status` line as it is read (set before reading starts).
    void on_status(std::function<void(std::uint64_t)> handler) { status_ = std::move(handler); }
    void status(std::uint64_t number) {
        if (status_) status_(number);
    }

    // --- The session's side

    // The next input, or nothing once `cancel` fires first. Taking a line makes it the
    // running command until finished(); taking a stop keeps the queue busy until finished()
    // too, so that no prompt comes before the stop's report.
    asio::awaitable<std::optional<Input>> next(const zarvo::Cancel& cancel);
    void finished();
    // The session is over: the reader's waits end and push() answers false.
    void shut();

    std::size_t waiting() const;

  private:
    void ring();
    void changed();                    // with the lock held
    bool idle_locked() const;          // with the lock held
    std::vector<Line> drop_waiting();  // with the lock held
    void queue_stop(Input stop);       // with the lock held

    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable room_;  // the reader waits here for room in the queue
    std::deque<Input> items_;
    std::optional<zarvo::Cancel> running_;
    bool reporting_ = false;  // a stop taken, its report not yet written
    bool shut_ = false;
    std::uint64_t rings_ = 0;
    zarvo::Latest<std::uint64_t> bell_;  // wakes the session's wait for input
    std::function<void(std::uint64_t)> status_;
    std::function<void()> idle_;
};

}  // namespace vizizaru::shell
