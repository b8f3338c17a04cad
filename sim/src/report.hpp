#pragma once
// The record of what the simulated gimbal received, written as one JSON object to a file:
// {"frames":[{"t_us":…,"cmd":"04/0c","seq":…,"flags":…,"payload":"c8 00 …"}…],
//  "connects":N,"heartbeats":N}
// `t_us` is the steady clock (CLOCK_MONOTONIC) in microseconds, comparable with other tools'
// own readings of that clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarvo/duml.hpp"
#include "zarvo/expected.hpp"
#include "zarvo_sim/model.hpp"

namespace zarvo::sim {

class Report : public std::enable_shared_from_this<Report> {
  public:
    // A report for `path`; nothing is written yet.
    explicit Report(std::string path);
    ~Report();

    // Writes the report as it stands now; the message names the path when that fails.
    expected<void, std::string> write() const;

    // Also written when the process ends through exit or quick_exit, while this report lives.
    void write_at_exit();

    void record(const Frame& frame, Time at);
    void connected();
    void heartbeat();

  private:
    struct Entry {
        std::int64_t t_us;
        std::string cmd;
        std::uint16_t seq;
        std::uint8_t flags;
        std::string payload;
    };

    std::string path_;
    mutable std::mutex lock_;
    std::vector<Entry> frames_;
    std::uint64_t connects_ = 0;
    std::uint64_t heartbeats_ = 0;
};

}  // namespace zarvo::sim
