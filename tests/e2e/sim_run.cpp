/*
 * Runs vizizaru once under --simulate and reads back what the simulated gimbal recorded. run
 * builds the arguments and environment, waits for the process, then fills frames and connects from
 * the report; the other methods only read the results afterwards.
 */
#include "sim_run.hpp"

#include <filesystem>

namespace e2e {

void SimRun::run(const std::vector<std::string>& args, SimOptions options) {
    testing_support::RunOptions run;
    run.args = {"--simulate"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = std::move(options.env);
    // The report setting always comes first: sim "no-ack" gives report=PATH,no-ack, and an empty
    // sim gives report=PATH alone.
    run.env.emplace_back("ZARVO_SIM",
                         "report=" + report + (options.sim.empty() ? "" : "," + options.sim));
    run.signals = std::move(options.signals);
    run.input = std::move(options.input);
    run.keep_input_open = options.keep_input_open;
    run.close_out_after = std::move(options.close_out_after);
    run.close_err_after = std::move(options.close_err_after);
    run.timeout = options.timeout;
    if (options.in_dir) run.working_directory = dir.path();
    result = testing_support::run_vizizaru(run);
    frames = sim_report::commands(sim_report::read(report));
    // With no report file the gimbal never started, so connects stays 0 instead of parsing a file
    // that is not there.
    connects = reported() ? report_json().at("connects").get<int>() : 0;
}

bool SimRun::reported() const {
    return std::filesystem::exists(report);
}

nlohmann::json SimRun::report_json() const {
    return nlohmann::json::parse(testing_support::read_file(report));
}

std::vector<nlohmann::json> SimRun::objects() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : result.out_lines()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace e2e
