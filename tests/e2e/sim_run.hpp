#pragma once
// One run of `vizizaru --simulate …` as the end-to-end tests make it: a directory of its own,
// the simulated gimbal writing its report there, and what the gimbal received read back once
// the run has ended. Each command's tests shape their arguments on top of it.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_report.hpp"

namespace e2e {

using testing_support::RunResult;
using testing_support::Signal;
using testing_support::TempDir;
using testing_support::Write;

// What a run adds to its arguments; everything but the report is optional.
struct SimOptions {
    std::string sim;  // ZARVO_SIM settings beside the report ("no-ack", "disconnect-after=1")
    std::vector<Signal> signals;
    std::vector<Write> input;
    bool keep_input_open = false;
    std::optional<std::string> close_out_after, close_err_after;
    std::vector<std::pair<std::string, std::string>> env;
    bool in_dir = false;  // run in the run's directory (for files named relative to it)
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class SimRun {
  public:
    // A run still to be made: its directory is there for files its arguments name.
    SimRun() = default;
    // Runs `vizizaru --simulate ARGS` at once.
    explicit SimRun(const std::vector<std::string>& args, SimOptions options = {}) {
        run(args, std::move(options));
    }
    SimRun(const std::vector<std::string>& args, std::string sim, std::vector<Signal> signals = {})
        : SimRun(args, SimOptions{.sim = std::move(sim), .signals = std::move(signals)}) {}
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    void run(const std::vector<std::string>& args, SimOptions options = {});

    // Whether the gimbal came to life and wrote its report.
    bool reported() const;
    // The report as written, for what `frames` leaves out (heartbeats, counts).
    nlohmann::json report_json() const;
    // Standard output read as one JSON value a line.
    std::vector<nlohmann::json> objects() const;

    TempDir dir;
    std::string report = dir.file("report.json");
    RunResult result;
    std::vector<sim_report::Received> frames;  // without heartbeats
    int connects = 0;                          // connections the gimbal accepted
};

}  // namespace e2e
