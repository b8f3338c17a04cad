#pragma once
// The ways a run is ended from outside, and what the process does about each.
//
// The first ending of any kind fires the run's Cancel: the flows then stop in order (stop
// frames, hold in place, disconnect, end report) exactly as after a Ctrl-C. A second signal
// while the run winds down ends the process at once.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/console.hpp"
#include "zarvo/cancel.hpp"

namespace vizizaru {

enum class Ending {
    none,
    interrupt,      // SIGINT: Ctrl-C
    terminate,      // SIGTERM: kill, timeout, a service manager
    hangup,         // SIGHUP: the terminal or the SSH session closed
    closed_output,  // the reader of standard output or standard error went away (EPIPE)
    failed_output,  // standard output or standard error could not be written (a full disk)
};

class Endings {
public:
    // The run's token, fired by the first ending.
    const zarvo::Cancel& cancel() const { return cancel_; }

    // Records `why` unless another ending came first, and fires the token. Any thread.
    void end(Ending why);
    // Records a stream that could not be written; the message names the stream and the cause.
    void output_failed(platform::console::Stream stream, int error);

    Ending first() const;

    // The exit status an outside ending imposes (128 + the signal's number), with no error
    // text; none for an interrupt, whose status the command's own outcome decides.
    std::optional<int> exit_status() const;
    // For failed_output: what to tell the user on the stream that still works.
    std::string failure_message() const;

    // While a handler is set, SIGINT calls it instead of ending the run: a session ends only
    // its running command. The handler runs on the signal watcher's thread. An empty function
    // restores the default.
    void divert_interrupts(std::function<void()> handler);

    // The signal watcher's entry: a first SIGINT, SIGTERM or SIGHUP ends the run (or goes to
    // the diverted handler); any of them after an ending ends the process at once with
    // 128 + its number, writing the simulator's report on the way out. A SIGTERM or SIGHUP
    // repeated within a quarter of a second is the same request delivered twice, not a second.
    void signal_received(int signo);

private:
    zarvo::Cancel cancel_;
    mutable std::mutex lock_;
    Ending first_ = Ending::none;
    std::string failure_;
    std::function<void()> divert_;
    int first_signo_ = 0;
    std::chrono::steady_clock::time_point first_at_;
    static constexpr auto kSameRequest = std::chrono::milliseconds(250);
};

// 128 + the signal's number: the status a shell reports for a process ended by that signal.
int status_for_signal(int signo);

}  // namespace vizizaru
