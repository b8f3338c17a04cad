#pragma once
// Reading what the simulated gimbal received (its `report=PATH` file) and the end reports of
// the motion commands, for the end-to-end tests of speed, move and play.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace sim_report {

struct Received {
    std::int64_t t_us = 0;  // CLOCK_MONOTONIC, microseconds
    std::string cmd;        // "04/0c"
    int seq = 0;
    int flags = 0;
    std::string payload;  // "c8 00 …"
};

inline constexpr const char* kStopPayload = "00 00 00 00 00 00 00";

// Nothing when the gimbal never came to life (no report file).
inline std::vector<Received> read(const std::string& path) {
    std::vector<Received> frames;
    if (!std::filesystem::exists(path)) return frames;
    const auto report = nlohmann::json::parse(testing_support::read_file(path));
    for (const auto& f : report.at("frames")) {
        frames.push_back({f.at("t_us").get<std::int64_t>(), f.at("cmd").get<std::string>(),
                          f.at("seq").get<int>(), f.at("flags").get<int>(),
                          f.at("payload").get<std::string>()});
    }
    return frames;
}

// The gimbal's frames without the heartbeats.
inline std::vector<Received> commands(const std::vector<Received>& frames) {
    std::vector<Received> out;
    for (const auto& f : frames)
        if (f.cmd != "00/0e") out.push_back(f);
    return out;
}

inline std::vector<Received> with(const std::vector<Received>& frames, const std::string& cmd,
                                  std::optional<std::string> payload = std::nullopt) {
    std::vector<Received> out;
    for (const auto& f : frames)
        if (f.cmd == cmd && (!payload || f.payload == *payload)) out.push_back(f);
    return out;
}

// "{status}: pan {}  tilt {}  roll {}", read back.
struct EndReport {
    std::string status;
    double pan = 0, tilt = 0, roll = 0;
};

inline std::optional<EndReport> parse_end(const std::string& line) {
    static const std::regex kEnd(
        R"(^([a-z ()]+): pan (-?\d+(?:\.\d)?)  tilt (-?\d+(?:\.\d)?)  roll (-?\d+(?:\.\d)?)$)");
    std::smatch m;
    if (!std::regex_match(line, m, kEnd)) return std::nullopt;
    return EndReport{m[1], std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

}  // namespace sim_report
