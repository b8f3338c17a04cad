/*
 * Keeps numbered gimbal presets in one JSON file and checks every number, name and angle on the
 * way in and out. Reads go straight to the file without a lock. Every change goes through
 * Store::update, which takes an exclusive flock on a ".lock" file beside the presets file, reads
 * the current presets, applies the edit and writes the whole text back with replace_file.
 * from_text rejects the whole file on any bad entry, so a damaged file blocks changes instead of
 * being overwritten with fewer presets. Both file_text and from_text sort by number, so the file
 * and every list come out in number order.
 */
#include "presets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atomic_write.hpp"
#include "output.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/utf8.hpp"

namespace vizizaru::presets {
namespace {

using nlohmann::json;

// Written into every file, and from_text refuses any other value.
constexpr int kFileVersion = 1;

// The system's message text for an errno value.
std::string why(int error) {
    return std::generic_category().message(error);
}

// A variable that is unset, empty or relative counts as not set, so default_file goes on to its
// next choice.
std::optional<std::filesystem::path> absolute_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;  // relative ones are to be ignored
    return path;
}

// Holds the lock of the preset file: a file of its own beside it, because the presets file is
// replaced by a rename and a lock on the old one would no longer guard the name.
class Lock {
  public:
    // The parent folder is created first because the lock file lives beside a presets file that
    // may not exist yet. The lock file is opened with mode 0600 and never removed. flock blocks
    // until the lock is exclusive and is retried when a signal interrupts it; any other failure
    // closes the descriptor before returning.
    static zarvo::expected<Lock, std::string> take(const std::filesystem::path& file) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error)
            return zarvo::unexpected(fmt::format("can't create {}: {}",
                                                 file.parent_path().string(), error.message()));
        const auto name = file.string() + ".lock";
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return zarvo::unexpected(fmt::format("can't open {}: {}", name, why(errno)));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return zarvo::unexpected(fmt::format("can't lock {}: {}", name, why(e)));
        }
        return Lock(fd);
    }
    // The moved-from lock is left with -1, so only one destructor closes the descriptor.
    // Assignment is deleted, so a held lock cannot be overwritten.
    Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }

  private:
    explicit Lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A missing key, a non-number, NaN, infinity or anything beyond ±kAxisLimit is refused. The
// message names the axis, for example "\"tilt\" must be a number".
zarvo::expected<double, std::string> angle_of(const json& entry, const char* axis) {
    const auto found = entry.find(axis);
    if (found == entry.end() || !found->is_number())
        return zarvo::unexpected(fmt::format("\"{}\" must be a number", axis));
    const double value = found->get<double>();
    if (!std::isfinite(value) || std::abs(value) > zarvo::kAxisLimit)
        return zarvo::unexpected(
            fmt::format("\"{}\" must be within ±{}", axis, zarvo::kAxisLimit));
    return value;
}

// A missing file reads as no presets, which is how the first save creates it. Any other failure to
// open is reported with the errno text. A bad file's error is prefixed with its path.
zarvo::expected<std::vector<Preset>, std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::vector<Preset>{};
        return zarvo::unexpected(fmt::format("can't read {}: {}", file.string(), why(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return zarvo::unexpected(fmt::format("can't read {}", file.string()));
    auto presets = from_text(text.str());
    if (!presets) return zarvo::unexpected(fmt::format("{}: {}", file.string(), presets.error()));
    return presets;
}

}  // namespace

// The first entry of STATE_DIRECTORY is used: "/var/lib/a:/var/lib/b" gives
// "/var/lib/a/presets.json". A value that is empty, or that starts with a colon, falls through to
// XDG_STATE_HOME and then HOME.
std::optional<std::filesystem::path> default_file() {
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
        // The service manager lists its state folders separated by colons: ours is the first.
        std::string_view first(state);
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return std::filesystem::path(first) / "presets.json";
    }
    if (auto xdg = absolute_from("XDG_STATE_HOME")) return *xdg / "vizizaru" / "presets.json";
    if (auto home = absolute_from("HOME"))
        return *home / ".local" / "state" / "vizizaru" / "presets.json";
    return std::nullopt;
}

zarvo::expected<int, std::string> parse_number(std::optional<double> given) {
    if (!given) return zarvo::unexpected(std::string("a preset number is needed (0 to 254)"));
    const double n = *given;
    if (!std::isfinite(n) || n != std::floor(n) || n < 0 || n > kHighestNumber)
        return zarvo::unexpected(fmt::format("invalid preset number {}: a whole number from 0 "
                                             "to {} is needed",
                                             zarvo::fmt_num(n), kHighestNumber));
    return static_cast<int>(n);
}

// An empty name is not an error: it means no name. UTF-8 is checked before length, and the length
// counts bytes, so a 64-byte limit may hold fewer characters. Only bytes below 0x20 and DEL are
// refused; bytes above 0x7F pass as parts of UTF-8 sequences.
zarvo::expected<std::optional<std::string>, std::string> check_name(std::string_view name) {
    if (name.empty()) return std::optional<std::string>{};
    if (!zarvo::valid_utf8(name)) return zarvo::unexpected(std::string("invalid UTF-8 in the name"));
    if (name.size() > kLongestName)
        return zarvo::unexpected(
            fmt::format("the name is too long: at most {} bytes", kLongestName));
    if (std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        }))
        return zarvo::unexpected(std::string("the name must not hold control characters"));
    return std::optional<std::string>(std::string(name));
}

// An absent name becomes JSON null. This object is used both for file entries and for JSON
// replies, so the two share one shape.
json to_json(const Preset& preset) {
    return json{{"number", preset.number},
                {"name", preset.name ? json(*preset.name) : json(nullptr)},
                {"pan", output::json_number(preset.attitude.pan)},
                {"tilt", output::json_number(preset.attitude.tilt)},
                {"roll", output::json_number(preset.attitude.roll)}};
}

// A copy is sorted, so the caller's order is not changed. Duplicate numbers are not checked here;
// Store::set removes any old entry before adding, so none reach this point. The output uses
// two-space indents and ends with a newline.
std::string file_text(const std::vector<Preset>& presets) {
    std::vector<Preset> sorted = presets;
    std::sort(sorted.begin(), sorted.end(),
              [](const Preset& a, const Preset& b) { return a.number < b.number; });
    json list = json::array();
    for (const Preset& p : sorted) list.push_back(to_json(p));
    return json{{"version", kFileVersion}, {"presets", std::move(list)}}.dump(2) + "\n";
}

// Parsing is done with exceptions off, so bad JSON yields a discarded value instead of throwing.
// The version must be a JSON integer equal to kFileVersion, so 1.0, which parses as a float, is
// refused.
zarvo::expected<std::vector<Preset>, std::string> from_text(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return zarvo::unexpected(std::string("not a presets file (invalid JSON)"));
    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer() || version->get<int>() != kFileVersion)
        return zarvo::unexpected(fmt::format("unsupported presets file version (expected {})",
                                             kFileVersion));
    const auto list = doc.find("presets");
    if (list == doc.end() || !list->is_array())
        return zarvo::unexpected(std::string("\"presets\" must be a list"));
    std::vector<Preset> presets;
    // Errors count entries from 1, for example "preset 2 of the list: not an object".
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& entry = (*list)[i];
        auto fail = [&](std::string what) {
            return zarvo::unexpected(fmt::format("preset {} of the list: {}", i + 1, what));
        };
        if (!entry.is_object()) return fail("not an object");
        Preset preset;
        const auto number = entry.find("number");
        // Any JSON number is accepted here so that parse_number decides: 7.0 is kept as 7, and 7.5
        // fails.
        if (number == entry.end() || !number->is_number()) return fail("\"number\" is missing");
        auto n = parse_number(number->get<double>());
        if (!n) return fail(n.error());
        preset.number = *n;
        // Each entry is compared with all earlier ones. Since only 255 numbers can be valid, the
        // list that gets this far stays small.
        if (std::any_of(presets.begin(), presets.end(),
                        [&](const Preset& p) { return p.number == preset.number; }))
            return fail(fmt::format("number {} appears twice", preset.number));
        // An absent name, null and "" all mean no name.
        if (const auto name = entry.find("name"); name != entry.end() && !name->is_null()) {
            if (!name->is_string()) return fail("\"name\" must be text");
            auto checked = check_name(name->get<std::string>());
            if (!checked) return fail(checked.error());
            preset.name = *checked;
        }
        auto pan = angle_of(entry, "pan");
        auto tilt = angle_of(entry, "tilt");
        auto roll = angle_of(entry, "roll");
        // All three angles are read before any error is returned, and the first failure in pan,
        // tilt, roll order is reported.
        for (const auto* angle : {&pan, &tilt, &roll})
            if (!*angle) return fail(angle->error());
        preset.attitude = {*pan, *tilt, *roll};
        presets.push_back(std::move(preset));
    }
    // Sorted so that list() gives number order whatever order the file holds.
    std::sort(presets.begin(), presets.end(),
              [](const Preset& a, const Preset& b) { return a.number < b.number; });
    return presets;
}

// Takes no lock, so it reads whatever file is present when it opens it.
zarvo::expected<std::vector<Preset>, std::string> Store::list() const {
    return read_file(file_);
}

// Reads and checks the whole file on each call, then scans it for the number.
zarvo::expected<Preset, std::string> Store::find(int number) const {
    auto presets = list();
    if (!presets) return zarvo::unexpected(presets.error());
    for (const Preset& p : *presets)
        if (p.number == number) return p;
    return zarvo::unexpected(fmt::format("no preset {}", number));
}

// The lock is held from before the read until after the write, and is released when `lock` is
// destroyed on every return path. If the change fails, its own error is returned and nothing is
// written. If the write fails, the error number from replace_file is turned into text.
zarvo::expected<void, std::string> Store::update(const Change& change) const {
    auto lock = Lock::take(file_);
    if (!lock) return zarvo::unexpected(lock.error());
    auto presets = read_file(file_);
    if (!presets) return zarvo::unexpected(presets.error());
    if (auto changed = change(*presets); !changed) return changed;
    if (auto written = replace_file(file_, file_text(*presets)); !written)
        return zarvo::unexpected(
            fmt::format("can't write {}: {}", file_.string(), why(written.error())));
    return {};
}

zarvo::expected<void, std::string> Store::set(const Preset& preset) const {
    return update([&](std::vector<Preset>& presets) -> zarvo::expected<void, std::string> {
        // Removing any entry with the same number before adding keeps one entry per number, so a
        // second save to 5 replaces the first. Order is restored by file_text.
        std::erase_if(presets, [&](const Preset& p) { return p.number == preset.number; });
        presets.push_back(preset);
        return {};
    });
}

zarvo::expected<void, std::string> Store::remove(int number) const {
    return update([&](std::vector<Preset>& presets) -> zarvo::expected<void, std::string> {
        // When nothing was removed, the change fails and update leaves the file unwritten.
        if (std::erase_if(presets, [&](const Preset& p) { return p.number == number; }) == 0)
            return zarvo::unexpected(fmt::format("no preset {}", number));
        return {};
    });
}

}  // namespace vizizaru::presets
