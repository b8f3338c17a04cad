// The stream decoder against the frame check alone, over the same realistic notification
// stream: 1 MiB of attitude pushes with an acknowledgement now and then, cut into 20-byte
// notifications as the gimbal sends them. Goal: the decoder within 3x of the checksum alone.
//
//   <build>/bench/stream_decoder_bench [Google Benchmark options]
//
// Both benchmarks report bytes per second; the last line gives their ratio.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zarvo/duml.hpp"
#include "zarvo/gimbal.hpp"

namespace {

using zarvo::Frame;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kStreamBytes = 1 << 20;
constexpr std::size_t kNotification = 20;

void put_i16(Bytes& b, double degrees) {
    const auto t = static_cast<std::uint16_t>(zarvo::gimbal::tenths(degrees));
    b.push_back(static_cast<std::uint8_t>(t & 0xFF));
    b.push_back(static_cast<std::uint8_t>(t >> 8));
}

// What the gimbal sends while a program runs: an attitude push (tilt, roll, pan) every 50 ms and
// the acknowledgement of a move every 40 pushes, each with its own sequence number.
const Bytes& stream() {
    static const Bytes bytes = [] {
        Bytes out;
        out.reserve(kStreamBytes + 64);
        std::uint16_t seq = 0;
        for (int i = 0; out.size() < kStreamBytes; ++i) {
            Frame f{.sender = zarvo::gimbal::kGimbal,
                    .receiver = zarvo::gimbal::kTool,
                    .seq = seq++,
                    .cmd_set = zarvo::gimbal::kGimbalSet};
            if (i % 40 == 39) {
                f.flags = zarvo::gimbal::kResponse;
                f.cmd_id = zarvo::gimbal::kAbsolute;
                f.payload = {0x00};
            } else {
                f.cmd_id = zarvo::gimbal::kAttitudePush;
                put_i16(f.payload, 30 * std::sin(i * 0.01));
                put_i16(f.payload, 0.5 * std::cos(i * 0.03));
                put_i16(f.payload, 0.2 * i - 180);
            }
            const Bytes w = f.encode();
            out.insert(out.end(), w.begin(), w.end());
        }
        out.resize(kStreamBytes);
        return out;
    }();
    return bytes;
}

void BM_StreamDecoder(benchmark::State& state) {
    const Bytes& s = stream();
    std::size_t frames = 0;
    for (auto _ : state) {
        zarvo::StreamDecoder decoder;
        for (std::size_t pos = 0; pos < s.size(); pos += kNotification) {
            const std::size_t n = std::min(kNotification, s.size() - pos);
            auto got = decoder.push(std::span(s).subspan(pos, n));
            frames += got.size();
            benchmark::DoNotOptimize(got.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StreamDecoder)->Unit(benchmark::kMicrosecond);

void BM_FrameCheckAlone(benchmark::State& state) {
    const Bytes& s = stream();
    for (auto _ : state) {
        std::uint16_t check = zarvo::duml::frame_check(s);
        benchmark::DoNotOptimize(check);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_FrameCheckAlone)->Unit(benchmark::kMicrosecond);

// The console report, plus the bytes per second of each benchmark (median when repeated) kept
// for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = r.run_name.function_name;
            if (!median && medians_.count(name)) continue;
            if (median) medians_[name] = true;
            const double seconds =
                r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            rate_[name] = static_cast<double>(kStreamBytes) / seconds;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto d = rate_.find("BM_StreamDecoder");
        const auto c = rate_.find("BM_FrameCheckAlone");
        if (d == rate_.end() || c == rate_.end()) return;
        constexpr double kMiB = 1024.0 * 1024.0;
        std::printf(
            "stream decoder %.0f MiB/s, frame check alone %.0f MiB/s: the decoder takes %.2fx "
            "the time of the check alone (goal: at most 3x)\n",
            d->second / kMiB, c->second / kMiB, c->second / d->second);
    }

  private:
    std::map<std::string, double> rate_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
