#pragma once
// Saved positions of the gimbal (presets): numbered 0 to 254, as PTZ controllers number their
// memories, each with pan, tilt and roll and an optional name. One JSON file in the state
// directory holds them all; every change takes a lock, reads the file, changes it and replaces
// it whole, so that a server and a shell changing presets at once never lose each other's work.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zarvo/expected.hpp"
#include "zarvo/gimbal.hpp"

namespace vizizaru::presets {

inline constexpr int kHighestNumber = 254;
inline constexpr std::size_t kLongestName = 64;  // bytes of UTF-8

struct Preset {
    int number = 0;
    std::optional<std::string> name;
    zarvo::Attitude attitude;
    bool operator==(const Preset&) const = default;
};

// The preset file: $STATE_DIRECTORY/presets.json under the service (its first folder), else
// $XDG_STATE_HOME/vizizaru/presets.json, else ~/.local/state/vizizaru/presets.json. Nothing when
// none of those can be told (no HOME).
std::optional<std::filesystem::path> default_file();

// A preset number as given: a whole number from 0 to 254, or the reason it is not one.
zarvo::expected<int, std::string> parse_number(std::optional<double> given);
// A name: UTF-8, no control characters, at most kLongestName bytes; empty means none.
zarvo::expected<std::optional<std::string>, std::string> check_name(std::string_view name);

nlohmann::json to_json(const Preset& preset);
// The file's text for these presets (sorted by number), and back. The error says what is wrong.
std::string file_text(const std::vector<Preset>& presets);
zarvo::expected<std::vector<Preset>, std::string> from_text(std::string_view text);

class Store {
  public:
    explicit Store(std::filesystem::path file) : file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }

    // Every preset, sorted by number; none when the file does not exist yet.
    zarvo::expected<std::vector<Preset>, std::string> list() const;
    zarvo::expected<Preset, std::string> find(int number) const;

    // Under the file's lock: reads the presets, lets `change` edit them, then replaces the
    // file whole with the result. A change that fails leaves the file as it was, and so does a
    // file that cannot be read: it is never replaced by one that lost presets.
    using Change = std::function<zarvo::expected<void, std::string>(std::vector<Preset>&)>;
    zarvo::expected<void, std::string> update(const Change& change) const;

    // Sets (adding or replacing) one preset; deletes one, failing when it does not exist.
    zarvo::expected<void, std::string> set(const Preset& preset) const;
    zarvo::expected<void, std::string> remove(int number) const;

  private:
    std::filesystem::path file_;
};

}  // namespace vizizaru::presets
