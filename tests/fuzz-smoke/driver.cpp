// Runs a libFuzzer target (its LLVMFuzzerTestOneInput) over a fixed, deterministic set of
// inputs, so that every target takes part in the ordinary test suite without libFuzzer:
// each seed file once, then mutations of the seeds and random byte strings.
//
//   <target>-smoke [--runs N] [--seed S] [--max-len N] [--seeds DIR]...
//
// A failing property aborts inside the target; the driver then names the input it was running.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>

// Supplied by the target linked into this binary. It is called once per input, and its return
// value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Kept global so the signal handler can name and save the input that was running. Both are set
// before each call.
std::string g_current = "(none)";
const Bytes* g_input = nullptr;

// On a failure, names the input and saves it where a rerun (or the libFuzzer binary) can read it.
void report_current(int sig) {
    std::fprintf(stderr, "fuzz-smoke: failed on input %s\n", g_current.c_str());
    if (g_input != nullptr) {
        // Written to the current directory, overwriting any earlier failure file.
        if (std::FILE* f = std::fopen("fuzz-smoke-failure.bin", "wb")) {
            std::fwrite(g_input->data(), 1, g_input->size(), f);
            std::fclose(f);
            std::fprintf(stderr, "fuzz-smoke: input saved as fuzz-smoke-failure.bin\n");
        }
    }
    // Restores the default action and re-raises, so the process still dies by the same signal and
    // the test runner sees a crash, not a normal exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::vector<std::pair<std::string, Bytes>> load_seeds(const std::vector<std::string>& dirs) {
    std::vector<std::pair<std::string, Bytes>> seeds;
    for (const auto& dir : dirs) {
        std::error_code ec;
        // Missing directories are skipped, and passing ec makes filesystem errors fail quietly
        // instead of throwing.
        if (!std::filesystem::is_directory(dir, ec)) continue;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file()) files.push_back(e.path());
        // directory_iterator order is unspecified, so sorting keeps seed order the same on every
        // run.
        std::sort(files.begin(), files.end());
        for (const auto& p : files) {
            std::ifstream in(p, std::ios::binary);
            // Reads the whole file, and keeps its path as the name reported on failure.
            seeds.emplace_back(p.string(), Bytes(std::istreambuf_iterator<char>(in), {}));
        }
    }
    return seeds;
}

class Mutator {
  public:
    Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

    Bytes random_bytes() {
        // Length from 0 to max_len/4 inclusive: with the default 4096, up to 1024 bytes.
        Bytes b(below(max_len_ / 4 + 1));
        for (auto& x : b) x = byte();
        return b;
    }

    Bytes mutate(Bytes b, const std::vector<std::pair<std::string, Bytes>>& seeds) {
        // Applies 1 to 4 edits, each picking one of eight kinds.
        const std::size_t rounds = 1 + below(4);
        for (std::size_t r = 0; r < rounds; ++r) {
            switch (below(8)) {
                case 0:  // flip one bit
                    if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                    break;
                case 1:  // replace a byte, often by a start byte
                    // Writes 0x55 one time in three, and a random byte otherwise.
                    if (!b.empty()) b[below(b.size())] = below(3) == 0 ? 0x55 : byte();
                    break;
                case 2:  // insert a few bytes
                    for (std::size_t k = below(4) + 1; k > 0; --k)
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)),
                                 below(3) == 0 ? 0x55 : byte());
                    break;
                case 3:  // erase a range
                    if (!b.empty()) {
                        const std::size_t at = below(b.size());
                        // n is capped by the bytes left after at, so the erase never runs past the
                        // end: with size 10 and at 7, n is 1 to 3.
                        const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 16));
                        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                                b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    }
                    break;
                case 4:  // cut the end off
                    // The new size runs from 0 to the current size, so the input may end up empty.
                    b.resize(below(b.size() + 1));
                    break;
                case 5:  // splice in another seed
                    if (!seeds.empty()) {
                        const Bytes& other = seeds[below(seeds.size())].second;
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)),
                                 other.begin(), other.end());
                    }
                    break;
                case 6:  // repeat a range
                    if (!b.empty()) {
                        const std::size_t at = below(b.size());
                        const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 64));
                        // The range is copied first, because inserting into b can invalidate
                        // iterators into b.
                        const Bytes part(b.begin() + static_cast<std::ptrdiff_t>(at),
                                         b.begin() + static_cast<std::ptrdiff_t>(at + n));
                        b.insert(b.end(), part.begin(), part.end());
                    }
                    break;
                default: {  // append random bytes
                    const Bytes more = random_bytes();
                    b.insert(b.end(), more.begin(),
                             more.begin() + std::min<std::ptrdiff_t>(more.size(), 32));
                }
            }
        }
        // Inserts and splices can grow past max_len, so the result is cut back and no generated
        // input exceeds it.
        if (b.size() > max_len_) b.resize(max_len_);
        return b;
    }

    // Returns a value in [0, n), or 0 when n is 0.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  private:
    // Keeps the low 8 bits of the next draw.
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

    std::mt19937_64 rng_;
    std::size_t max_len_;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: <target>-smoke [--runs N] [--seed S] [--max-len N] [--seeds DIR]...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t runs = 4000;
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value, so a flag in last place prints usage and exits with 2.
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--runs")
            runs = std::strtoull(value, nullptr, 10);
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--max-len")
            max_len = std::max<std::size_t>(1, std::strtoull(value, nullptr, 10));
        else if (arg == "--seeds")
            dirs.emplace_back(value);
        else
            usage();
    }
    // Installed before any input runs, so a failure on the very first seed is still reported.
    std::signal(SIGABRT, report_current);
    std::signal(SIGSEGV, report_current);

    const auto seeds = load_seeds(dirs);
    // Each seed file runs once, unchanged, before any generated input.
    for (const auto& [name, bytes] : seeds) {
        g_current = name;
        g_input = &bytes;
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }

    Mutator m(seed, max_len);
    for (std::size_t i = 0; i < runs; ++i) {
        // Together with the same seed directories, the seed and index in this label let a rerun
        // reproduce input i.
        g_current = "#" + std::to_string(i) + " of seed " + std::to_string(seed);
        // With no seeds every input is random. Otherwise one in eight is random, and the rest
        // mutate a seed chosen at random.
        const Bytes input = seeds.empty() || m.below(8) == 0
                                ? m.random_bytes()
                                : m.mutate(seeds[m.below(seeds.size())].second, seeds);
        // input lives until the end of this iteration, so the pointer stays valid for the whole
        // call.
        g_input = &input;
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    // Reached only if no input aborted or crashed.
    std::printf("fuzz-smoke: %zu seeds and %zu generated inputs passed\n", seeds.size(), runs);
    return 0;
}
