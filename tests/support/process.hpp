#pragma once
// Runs a program as a user would: arguments, extra environment, its two output streams
// captured, signals sent at chosen moments, and a time limit that kills a hung process.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct Signal {
    int signo = 2;  // SIGINT
    // Send once this text has appeared on standard output or standard error (if set) ...
    std::optional<std::string> when_output_contains;
    // ... and this long after that moment (or after the start when no text is given).
    std::chrono::milliseconds after{0};
};

// Text written to the program's standard input (a pipe), in order.
struct Write {
    std::string text;
    // Written once this text has appeared on standard output or standard error (if set) ...
    std::optional<std::string> when_output_contains;
    // ... and this long after that moment (or after the previous write).
    std::chrono::milliseconds after{0};
};

struct RunOptions {
    std::vector<std::string> args;                            // without the program itself
    std::vector<std::pair<std::string, std::string>> env;     // added to (or replacing in) ours
    std::vector<std::string> unset_env;                       // removed from ours
    std::vector<Signal> signals;                              // sent in order
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::optional<std::string> working_directory;
    // A reader that goes away: our end of standard output (or error) is closed once this text
    // has appeared on it.
    std::optional<std::string> close_out_after;
    std::optional<std::string> close_err_after;
    // Standard input: /dev/null when there is nothing to write; otherwise a pipe, closed after
    // the last write unless `keep_input_open`.
    std::vector<Write> input;
    bool keep_input_open = false;
    // Standard error on a pseudo-terminal rather than a pipe (what the program writes only to a
    // terminal); `err` is then what the terminal showed, its output processing included.
    bool err_on_terminal = false;
};

struct RunResult {
    int status = -1;        // exit status, or 128 + signal number
    std::string out;        // standard output
    std::string err;        // standard error
    bool timed_out = false; // killed at the time limit
    std::chrono::milliseconds elapsed{0};

    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
};

RunResult run_program(const std::string& program, const RunOptions& options);

// The built vizizaru (path fixed at build time).
RunResult run_vizizaru(const RunOptions& options);
std::string vizizaru_binary();

// A fresh temporary directory for one test, removed at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace testing_support
