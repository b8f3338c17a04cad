#pragma once
// The session engine: one link to the gimbal and the lines of several sources run on it in
// turn. Each source (the shell on standard input, a client of a server) hands over lines and
// stops, and gets the replies to its own lines: their output, errors and done lines. A stop
// from any source acts at once: it ends the running command in order and drops the waiting
// lines, each reported to the source that sent it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "cli.hpp"
#include "connect.hpp"
#include "output.hpp"
#include "runtime.hpp"
#include "session/line_queue.hpp"
#include "session/replies.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace vizizaru::session {

class Engine;

// A source's way in, for its own thread. Closing it (or destroying it) ends its input and its
// running command; the replies to its lines stop when it is destroyed, which must be before the
// engine is.
class SourceHandle {
  public:
    SourceHandle(SourceHandle&& other) noexcept;
    SourceHandle& operator=(SourceHandle&&) = delete;
    SourceHandle(const SourceHandle&) = delete;
    ~SourceHandle();

    SourceId id() const { return id_; }

    // Hands over one line (its number is the source's own): `stop` and `status` act at once,
    // blank lines and comments are skipped, the rest waits its turn; waits while the queue is
    // full. `in_turn`: a line entered at a prompt takes its turn whatever it is. False once
    // the session or the source is over.
    bool submit(Line line, bool in_turn = false);
    // As submit(), without waiting: a full queue refuses the line (a network client's, read on
    // the session's own executor, must never wait for it).
    Offered offer(Line line);
    // Live rates take over from the running command and the waiting lines (see LineQueue::live).
    void live(std::shared_ptr<Live> live, zarvo::Cancel cancel);
    // `stop` without a line of text: at once.
    void stop(std::uint64_t number);
    // Ctrl-C on the source's terminal.
    LineQueue::Interrupted interrupt();
    // No more lines: the engine's step reports the source's end after the lines before it.
    void end();
    // Nothing of the source's is queued or running: time for its prompt.
    bool idle() const;
    // Called, on any thread, whenever the source may have become idle: it must only wake the
    // source's reader. An empty function ends the calls.
    void on_idle(std::function<void()> wake);
    // Ends the input: submit() answers false, also one waiting for room in the queue.
    void close();

  private:
    friend class Engine;
    SourceHandle(Engine& engine, SourceId id) : engine_(&engine), id_(id) {}

    Engine* engine_;
    SourceId id_;
};

// What Engine::step took from the queue and how it ended.
struct Step {
    Input::Kind kind = Input::Kind::line;
    Line line;  // the line, the stop's line, or for an end only its source
    LineResult result;
};

// What `status` reports.
struct Status {
    bool connected = false;
    zarvo::Found device;
    std::uint64_t frames = 0;
    std::optional<Line> running;
};

// A front end's own commands, tried on a line's words in the line's turn before the engine's
// (the shell's `help`); nothing when the words are not one of them.
using OwnCommands = std::function<std::optional<LineResult>(const std::vector<std::string>& words,
                                                            output::ReplySink& replies)>;

class Engine {
  public:
    // Lines waiting beyond this pause their sources.
    static constexpr std::size_t kQueueCapacity = 64;

    // `cli` holds the global options (device, JSON, trace); `executor` is where the commands
    // run, single-threaded, and where the engine's members are called.
    Engine(const Cli& cli, Runtime& rt, ScanSetup setup, asio::any_io_executor executor,
           OwnCommands own = {}, std::size_t capacity = kQueueCapacity);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A new source whose replies go to `replies` until the handle is destroyed.
    SourceHandle open_source(output::ReplySink& replies);

    // Connects (again), announced to `replies`.
    asio::awaitable<zarvo::Result<void>> connect(output::ReplySink& replies,
                                                 const zarvo::Cancel& cancel);

    // Takes the next line, stop or end of a source and handles it: runs the line and writes its
    // done line, reports a stop. Nothing once `cancel` fires first; `cancel` also ends the
    // running command, in order.
    asio::awaitable<std::optional<Step>> step(const zarvo::Cancel& cancel);

    Status status() const;
    std::optional<zarvo::Reading> attitude() const;
    bool connected() const { return gimbal_ && gimbal_->is_connected(); }
    const zarvo::Found& device() const { return device_; }

    // Completes once a line, stop or end waits for step() (false once `cancel` fires first): a
    // front end that must also watch the link waits here, then steps.
    asio::awaitable<bool> ready(const zarvo::Cancel& cancel);
    // Completes once the current connection is gone (at once without one).
    asio::awaitable<void> link_closed() const;

    // Told, on the engine's executor, whenever a command (or live stream) starts running and
    // when it ends (nothing then).
    void on_running(std::function<void(const std::optional<Line>&)> told) {
        on_running_ = std::move(told);
    }

    // After the sources' readers are gone: what they handed over just before runs, then the
    // link is closed.
    asio::awaitable<void> close();

  private:
    friend class SourceHandle;
    class Route;

    std::shared_ptr<Route> route(SourceId source) const;
    void drop_source(SourceId source);
    void report_status(SourceId source, std::optional<std::uint64_t> number);
    void report_stop(const Input& input);
    asio::awaitable<LineResult> run_line(const Input& input, const zarvo::Cancel& run_cancel);
    asio::awaitable<void> run_live(const Input& input, const zarvo::Cancel& run_cancel);
    void set_running(std::optional<Line> line);
    asio::awaitable<zarvo::Result<void>> ensure_connected(output::ReplySink& replies,
                                                          const Input& input);

    // The line's command (line_commands.cpp).
    asio::awaitable<LineResult> execute(const Input& input, output::ReplySink& replies);
    asio::awaitable<LineResult> gimbal_command(const std::vector<std::string>& words,
                                               const Input& input, output::ReplySink& replies);
    asio::awaitable<LineResult> wait(const std::vector<std::string>& rest, const Input& input,
                                     output::ReplySink& replies);
    asio::awaitable<LineResult> attitude(const Input& input, output::ReplySink& replies);
    asio::awaitable<LineResult> hold(const Input& input, output::ReplySink& replies);
    LineResult ended(const zarvo::Result<void>& outcome, const Input& input,
                     output::ReplySink& replies);

    const Cli& cli_;
    Runtime& rt_;
    const ScanSetup setup_;
    asio::any_io_executor executor_;
    const OwnCommands own_;
    LineQueue queue_;
    std::optional<zarvo::Zarvo> gimbal_;
    zarvo::Found device_;
    std::optional<Line> running_;
    std::function<void(const std::optional<Line>&)> on_running_;

    mutable std::mutex routes_lock_;
    std::map<SourceId, std::shared_ptr<Route>> routes_;
    SourceId next_source_ = 1;
};

}  // namespace vizizaru::session
