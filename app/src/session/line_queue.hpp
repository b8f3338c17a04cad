#pragma once
// The lines between the session's sources (each read on a thread beside the running command)
// and the session: one bounded queue, so that reading pauses while it is full, and `stop`,
// which does not wait its turn.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "zarvo/cancel.hpp"
#include "session/words.hpp"
#include "zarvo/channels.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace vizizaru::session {

// Who sent a line: each source of the session has its own.
using SourceId = std::uint64_t;

// The longest line kept; the rest of a longer line is read and dropped, and the line fails.
inline constexpr std::size_t kLongestLine = 64 * 1024;

struct Line {
    // How the source names the line in its reports; the shell counts from 1 every line read,
    // blank ones too.
    std::uint64_t number = 0;
    std::string text;
    bool too_long = false;  // longer than the reader keeps; `text` holds only its start
    SourceId source = 0;
    Words words;  // `text` split once, by feed(), as the line enters the queue
};

// Live rates from a front end (a network pilot's joystick): the session streams them on the
// speed grid, in the running command's place, until `rates` gives none.
struct Live {
    zarvo::RatesAtTick rates;
    // On the session's executor once the stream ended, its stop frames sent: how it ended.
    std::function<void(const zarvo::Result<void>&)> ended;
};

// What the session takes from the queue next.
struct Input {
    enum class Kind { line, stop, end, live };
    Kind kind = Kind::line;
    Line line;                  // line: the line; stop: the stop line itself; end: the source
    std::vector<Line> dropped;  // stop: the lines that were waiting and will not run
    zarvo::Cancel cancel;       // line, live: the command's own, fired by stop and interrupt()
    bool interrupted = false;   // stop: a Ctrl-C's, with no line of its own
    std::shared_ptr<Live> live;  // live: the rates
};

// What became of a line offered without waiting for room.
enum class Offered { queued, full, over };

class LineQueue {
  public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // --- The sources' side (any thread)

    // Queues a line; waits while the queue is full. False once the session is over or the
    // line's source is closed.
    bool push(Line line);
    // Queues a line when there is room, without waiting.
    Offered offer(Line line);
    // Live rates of `source` take over: like a stop, they end the running command (in order)
    // and drop the waiting lines, then run ahead of the lines read after them. `cancel` ends
    // the stream from outside.
    void live(SourceId source, std::shared_ptr<Live> live, zarvo::Cancel cancel);
    // Acts at once: fires the running command's Cancel, drops the waiting lines (of every
    // source), and queues the stop ahead of the lines read after it (behind an earlier stop),
    // so the session reports it after the command it ended.
    void stop(Line line);
    // Ctrl-C on a terminal: fires the running command's Cancel and drops the lines typed
    // ahead of it, as a terminal drops what is typed ahead when Ctrl-C interrupts a program.
    enum class Interrupted { nothing_runs, command, again };
    Interrupted interrupt(SourceId source = 0);
    // No more input from `source`.
    void end(SourceId source = 0);
    // Nothing of `source` is queued or running, and no stop that concerns it waits for its
    // report: a prompt now follows the source's last output.
    bool idle(SourceId source = 0) const;
    // Called whenever a source may have become idle, under the queue's lock: it must only
    // wake that source's reader. An empty function ends the calls.
    void on_idle(std::function<void()> wake, SourceId source = 0);
    // Called with a `status` line as it is read (set before reading starts).
    void on_status(std::function<void(const Line&)> handler) { status_ = std::move(handler); }
    void status(const Line& line) {
        if (status_) status_(line);
    }
    // `source` is gone: its pushes answer false (one waiting for room at once), its waiting
    // lines are dropped and its running command is ended like by a stop.
    void close(SourceId source);

    // --- The session's side

    // The next input, or nothing once `cancel` fires first. Taking a line makes it the
    // running command until finished(); taking a stop keeps the queue busy until finished()
    // too, so that no prompt comes before the stop's report.
    asio::awaitable<std::optional<Input>> next(const zarvo::Cancel& cancel);
    void finished();
    // Completes once something waits to be taken (at once if it does), or false once `cancel`
    // fires first. Takes nothing.
    asio::awaitable<bool> ready(const zarvo::Cancel& cancel);
    // The session is over: the sources' waits end and push() answers false.
    void shut();

    std::size_t waiting() const;

  private:
    struct Running {
        zarvo::Cancel cancel;
        SourceId source = 0;
    };

    void ring();
    void changed();                           // with the lock held
    bool idle_locked(SourceId source) const;  // with the lock held
    std::vector<Line> drop_waiting();         // with the lock held
    void queue_stop(Input stop);              // with the lock held
    static std::set<SourceId> concerned(const Input& item);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable room_;  // the sources wait here for room in the queue
    std::deque<Input> items_;
    std::optional<Running> running_;
    std::optional<std::set<SourceId>> reporting_;  // a stop taken: whom its report concerns
    bool shut_ = false;
    std::set<SourceId> closed_;
    std::uint64_t rings_ = 0;
    zarvo::Latest<std::uint64_t> bell_;  // wakes the session's wait for input
    std::function<void(const Line&)> status_;
    std::map<SourceId, std::function<void()>> idle_;
};

// Hands one line read to the queue: `stop` and `status` act at once, blank lines and comments
// are skipped, the rest waits its turn. A line entered at the prompt, with nothing running,
// takes its turn like any other (`in_turn`), so that its output comes before the next prompt.
// False once the session is over.
bool feed(LineQueue& queue, Line line, bool in_turn = false);
// As feed(), for a source that must not wait (a network client): a full queue refuses the line.
Offered offer(LineQueue& queue, Line line);

}  // namespace vizizaru::session
