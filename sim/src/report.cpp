#include "report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarvo::sim {
namespace {

// The reports to write when the process ends normally. Never destroyed, so it is still there
// while the exit handlers run, whatever the order of static destruction.
struct Registry {
    std::mutex lock;
    std::vector<std::weak_ptr<Report>> reports;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void write_all_at_exit() {
    std::vector<std::shared_ptr<Report>> live;
    {
        std::lock_guard g(registry().lock);
        for (auto& w : registry().reports)
            if (auto r = w.lock()) live.push_back(std::move(r));
    }
    for (auto& r : live) (void)r->write();
}

}  // namespace

Report::Report(std::string path) : path_(std::move(path)) {}

Report::~Report() = default;

void Report::write_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(write_all_at_exit);
        // A second signal during a run's wind-down ends the process through quick_exit.
        std::at_quick_exit(write_all_at_exit);
    });
    std::lock_guard g(registry().lock);
    std::erase_if(registry().reports, [](const auto& w) { return w.expired(); });
    registry().reports.push_back(weak_from_this());
}

void Report::record(const Frame& frame, Time at) {
    Entry e{std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count(),
            frame.command(), frame.seq, frame.flags, duml::hex(frame.payload)};
    std::lock_guard g(lock_);
    frames_.push_back(std::move(e));
}

void Report::connected() {
    std::lock_guard g(lock_);
    ++connects_;
}

void Report::heartbeat() {
    std::lock_guard g(lock_);
    ++heartbeats_;
}

expected<void, std::string> Report::write() const {
    // Held across the file write too: two writers (the radio at a link's end, the exit
    // handler) never interleave their bytes.
    std::lock_guard g(lock_);
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (auto& e : frames_) {
        nlohmann::ordered_json f;
        f["t_us"] = e.t_us;
        f["cmd"] = e.cmd;
        f["seq"] = e.seq;
        f["flags"] = e.flags;
        f["payload"] = e.payload;
        frames.push_back(std::move(f));
    }
    nlohmann::ordered_json doc;
    doc["frames"] = std::move(frames);
    doc["connects"] = connects_;
    doc["heartbeats"] = heartbeats_;
    const std::string text = doc.dump() + "\n";

    auto failed = [&] {
        return unexpected(
            fmt::format("cannot write the report {}: {}", path_, std::strerror(errno)));
    };
    // Written beside the report and renamed over it: the process may end while one thread
    // writes (the radio at a link's end, as the exit handlers run), and a reader must then
    // find the report before or after this write, never a truncated one.
    const std::string temporary = fmt::format("{}.{}.tmp", path_, ::getpid());
    std::FILE* f = std::fopen(temporary.c_str(), "w");
    if (!f) return failed();
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int saved = errno;
    if (std::fclose(f) != 0 || !written) {
        if (!written) errno = saved;
        const int why = errno;
        std::remove(temporary.c_str());
        errno = why;
        return failed();
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int why = errno;
        std::remove(temporary.c_str());
        errno = why;
        return failed();
    }
    return {};
}

}  // namespace zarvo::sim
