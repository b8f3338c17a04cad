#pragma once
// The statuses the tool ends with, and the one place that decides which.

#include <csignal>
#include <optional>

#include "zarvo/error.hpp"

namespace vizizaru {

class Endings;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// A run the user interrupted: the status a shell reports for a process ended by Ctrl-C.
inline constexpr int kExitInterrupted = 128 + SIGINT;

// How a command's flow ended: its outcome, or the status a flow that reports its own errors
// (the shell) decided.
struct RunEnd {
    zarvo::Result<void> outcome;
    std::optional<int> status;
};

// An ending from outside decides the status, whatever the command made of it, and says nothing
// more (the user knows why the run ended) unless output failed; then the flow's own status; a
// command ended by Ctrl-C answers 130; any other error is reported (as JSON with `json`) and
// answers 1.
int decide_exit_status(const RunEnd& end, const Endings& endings, bool json);

}  // namespace vizizaru
