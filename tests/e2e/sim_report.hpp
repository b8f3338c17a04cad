#pragma once
// Reading what the simulated gimbal received (its `report=PATH` file) and the end reports of the
// motion commands ("done: pan …"), for the end-to-end tests (see sim_run.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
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

// A number as fmt_num writes it: an optional minus, digits, at most one decimal.
inline std::optional<double> report_number(const std::string& text) {
    static const std::string kDigits = "0123456789";
    std::size_t i = text.starts_with('-') ? 1 : 0;
    const std::size_t point = text.find('.');
    const std::string whole =
        text.substr(i, point == std::string::npos ? std::string::npos : point - i);
    if (whole.empty() || whole.find_first_not_of(kDigits) != std::string::npos) return std::nullopt;
    if (point != std::string::npos) {
        const std::string fraction = text.substr(point + 1);
        if (fraction.size() != 1 || fraction.find_first_not_of(kDigits) != std::string::npos)
            return std::nullopt;
    }
    return std::stod(text);
}

inline std::optional<EndReport> parse_end(const std::string& line) {
    const auto pan = line.find(": pan ");
    const auto tilt = line.find("  tilt ");
    const auto roll = line.find("  roll ");
    if (pan == std::string::npos || tilt == std::string::npos || roll == std::string::npos ||
        !(pan < tilt && tilt < roll))
        return std::nullopt;
    auto p = report_number(line.substr(pan + 6, tilt - pan - 6));
    auto t = report_number(line.substr(tilt + 7, roll - tilt - 7));
    auto r = report_number(line.substr(roll + 7));
    if (!p || !t || !r) return std::nullopt;
    return EndReport{line.substr(0, pan), *p, *t, *r};
}

// The angles of an absolute move's payload ("84 03 00 00 …"): pan, roll, tilt in degrees.
struct Angles {
    double pan, roll, tilt;
    int axis_byte, duration_byte;
};
inline Angles decode_absolute(const std::string& payload) {
    std::vector<int> b;
    for (std::size_t i = 0; i + 1 < payload.size() + 1; i += 3)
        b.push_back(std::stoi(payload.substr(i, 2), nullptr, 16));
    auto angle = [&](int at) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8))) /
               10.0;
    };
    return {angle(0), angle(2), angle(4), b.at(6), b.at(7)};
}

}  // namespace sim_report
