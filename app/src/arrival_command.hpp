#pragma once
// A user's shell command run beside the gimbal's work (the play command's --on-arrival): in a
// process group of its own, waited for without blocking the runtime, ended at a time limit or
// when the run is ended.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "zarvo/cancel.hpp"

namespace vizizaru {

struct CommandEnd {
    enum class Kind {
        Completed,   // it ended by itself
        TimedOut,    // it ran past the limit and was ended
        Stopped,     // the run was ended while it ran, and so was the command
        NotStarted,  // it could not be started (`error` says why)
    };
    Kind kind = Kind::Completed;
    std::optional<int> exit_code;  // when it exited
    std::optional<int> signal;     // when a signal ended it
    double seconds = 0;            // from the start to its end
    std::string error;

    // Ended by itself with exit status 0.
    bool succeeded() const { return kind == Kind::Completed && exit_code == 0; }
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `command` through `/bin/sh -c` with our environment plus `environment` (replacing
// variables of the same names), standard input from /dev/null and standard output joined to
// our standard error, so that our results stay clean. Past `limit`, or once `cancel` fires, its
// process group gets SIGTERM and, after a short grace, SIGKILL. Completes when it has ended and
// been reaped; abandoning the wait kills its group and reaps it at once.
asio::awaitable<CommandEnd> run_shell_command(const std::string& command,
                                              const Environment& environment,
                                              std::chrono::nanoseconds limit,
                                              const zarvo::Cancel& cancel);

// Kills the process group of the command running now, if any: for an exit at once (a second
// signal), which leaves no time to end it in order. Registered with at_quick_exit once a
// command has started. Safe from any thread.
void kill_running_command() noexcept;

// How long a command has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kCommandGrace{2};

}  // namespace vizizaru
