#pragma once
// Dispatch: from a parsed command to its flow. The one place that knows which flow runs which
// command, for a one-shot run and for a line of a session.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "cli.hpp"
#include "exit_status.hpp"
#include "output.hpp"
#include "run.hpp"
#include "runtime.hpp"
#include "zarvo/cancel.hpp"

namespace vizizaru::commands {

// Before the runtime starts: the status to end with at once, its message written, when the
// command cannot run here (record without a terminal); nothing otherwise.
std::optional<int> refusal(const Cli& cli);

// A command that needs none of the runtime (no worker threads, no signal watcher) runs here at
// once, on the caller's thread, and its exit status comes back: `play --check` of a file that
// cannot block. Nothing for every other command, and for a program file that may block (a
// FIFO waits for its writer and must be broken by Ctrl-C), which the runtime reads.
std::optional<int> run_at_once(const Cli& cli);

// Runs the one-shot command `cli` names to its end. Prints the command's own output as it goes,
// never the final error report (decide_exit_status writes that).
asio::awaitable<RunEnd> run_one_shot(const Cli& cli, const zarvo::Cancel& cancel, Runtime& rt);

// What a command reads before its preparation, read by the caller's executor: a program file
// (a FIFO waits for its writer without holding up the connection's reader and heartbeat, and
// Ctrl-C ends the wait). Called by the front ends that run on the runtime, before `prepare`.
asio::awaitable<zarvo::Result<void>> read_ahead(Command& command, const zarvo::Cancel& cancel);

// The work of a command on a connected link, after its checks: what a one-shot run does between
// connecting and disconnecting, and what a session runs on its connection. Nothing when the
// command was complete without a link (play --check); an error for a command that has no work on
// a link. The command writes to `replies`, which must outlive its work.
zarvo::Result<Prepared> prepare(const Cli& cli, const Command& command, const zarvo::Cancel& cancel,
                                output::ReplySink& replies);

}  // namespace vizizaru::commands
