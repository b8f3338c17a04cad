/*
 * Presents the programs folder to clients. A listing checks each regular file by loading it, a
 * picture loads one program by name and plots it, and a recording becomes a validated program
 * written under a new or existing name. Every name from a client passes plain_file_name, directly
 * or through program_in, before it is joined to the folder. Results and failures come back as
 * expected values with messages meant for the client, and the to_json overloads shape listings and
 * keyframes for replies.
 */
#include "serve/program_library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "output.hpp"
#include "program_file.hpp"
#include "program_plot.hpp"
#include "record/model.hpp"
#include "serve/network_lines.hpp"

namespace vizizaru::serve {
namespace {

using nlohmann::json;

// program_in refuses a name with a path, or one with no file behind it, before anything is loaded;
// a load failure is passed on as its message only.
zarvo::expected<zarvo::Program, std::string> load_named(const std::filesystem::path& folder,
                                                        std::string_view name) {
    auto path = program_in(folder, name);
    if (!path) return zarvo::unexpected(path.error());
    auto program = zarvo::Program::load(*path);
    if (!program) return zarvo::unexpected(program.error().message);
    return std::move(*program);
}

// A missing value becomes JSON null rather than being left out, so every key below is present in
// each reply.
json optional_number(std::optional<double> x) {
    return x ? output::json_number(*x) : json(nullptr);
}

}  // namespace

zarvo::expected<std::vector<ProgramEntry>, std::string> list_programs(
    const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code forms turn a missing or unreadable folder, or a failure while stepping, into
    // a message instead of an exception; a stepping error ends the loop and is reported after it.
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        return zarvo::unexpected(
            fmt::format("can't read the programs folder: {}", error.message()));
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        std::error_code type_error;
        // Hidden names are skipped, and a type test that fails counts as not a file;
        // directory_entry's test follows symlinks, so a link to a regular file is listed.
        if (name.starts_with('.') || !it->is_regular_file(type_error)) continue;
        // A file that would be the 501st fails the whole listing rather than cutting it short, so
        // a client never gets a silently partial list.
        if (names.size() == kMostPrograms)
            return zarvo::unexpected(fmt::format(
                "the programs folder holds more than {} files: keep fewer there", kMostPrograms));
        names.push_back(name);
    }
    if (error)
        return zarvo::unexpected(
            fmt::format("can't read the programs folder: {}", error.message()));
    std::sort(names.begin(), names.end());
    std::vector<ProgramEntry> entries;
    for (auto& name : names) {
        ProgramEntry entry{std::move(name), {}, {}, {}};
        auto program = zarvo::Program::load(folder / entry.name);
        if (program) {
            entry.keyframes = program->keyframes.size();
            entry.duration = program->total_seconds();
        } else {
            // The message names the file by its path on the server; the client knows its name.
            std::string message = program.error().message;
            // A message "<folder>/tour.json: no keyframes" becomes "no keyframes"; one that does
            // not begin with the file's path is kept whole.
            const std::string prefix = (folder / entry.name).string() + ": ";
            if (message.starts_with(prefix)) message.erase(0, prefix.size());
            entry.error = std::move(message);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

json to_json(const std::vector<ProgramEntry>& entries) {
    json list = json::array();
    for (const auto& e : entries)
        list.push_back(json{{"name", e.name},
                            {"keyframes", e.keyframes ? json(*e.keyframes) : json(nullptr)},
                            {"duration", optional_number(e.duration)},
                            {"error", e.error ? json(*e.error) : json(nullptr)}});
    return list;
}

zarvo::expected<std::string, std::string> program_picture(const std::filesystem::path& folder,
                                                          std::string_view name) {
    auto program = load_named(folder, name);
    if (!program) return zarvo::unexpected(program.error());
    return plot::svg(*program);
}

zarvo::expected<zarvo::Keyframe, std::string> recorded_keyframe(const zarvo::Attitude& at,
                                                                double seconds, double hold) {
    // Each keyframe is checked alone as it is added, so a bad one is refused at once rather than
    // when the recording is saved.
    const zarvo::Keyframe keyframe = record::keyframe_at(at, seconds, hold);
    if (auto ok = keyframe.check(); !ok) return zarvo::unexpected(ok.error());
    return keyframe;
}

json to_json(const std::vector<zarvo::Keyframe>& keyframes) {
    json list = json::array();
    // Axes without a value are null, and the keyframe's duration is sent under "seconds".
    for (const auto& k : keyframes)
        list.push_back(json{{"pan", optional_number(k.pan)},
                            {"tilt", optional_number(k.tilt)},
                            {"roll", optional_number(k.roll)},
                            {"seconds", output::json_number(k.duration)},
                            {"hold", output::json_number(k.hold)}});
    return list;
}

zarvo::expected<std::string, std::string> save_recording(const std::filesystem::path& folder,
                                                         std::string_view name,
                                                         const std::vector<zarvo::Keyframe>& keyframes,
                                                         bool overwrite) {
    // Checks run before the disk is touched: an empty recording, then the name (no path, not
    // hidden), then the whole program's validation.
    if (keyframes.empty())
        return zarvo::unexpected(std::string("nothing recorded: add a keyframe first"));
    if (!plain_file_name(name) || name.starts_with('.'))
        return zarvo::unexpected(fmt::format(
            "'{}' is not a program's name: give a file name, without a path", name));
    std::string file(name);
    // "tour" is saved as tour.json; "tour.txt" and "tour.json" stay as given.
    if (std::filesystem::path(file).extension().empty()) file += ".json";
    const auto path = folder / file;
    zarvo::Program program;
    program.keyframes = keyframes;
    if (auto valid = program.validate(); !valid) return zarvo::unexpected(valid.error());

    std::error_code error;
    // symlink_status does not follow links, so a symlink at the name is not a regular file and is
    // refused even with overwrite; an error reading the status is taken as no file.
    const auto status = std::filesystem::symlink_status(path, error);
    const bool exists = !error && std::filesystem::exists(status);
    if (exists && !overwrite)
        return zarvo::unexpected(fmt::format(
            "a program named '{}' exists: choose another name, or overwrite it", file));
    if (exists && !std::filesystem::is_regular_file(status))
        return zarvo::unexpected(fmt::format("'{}' is not a program file: choose another name", file));
    if (!exists) {
        // Claim the name first, so that two clients saving at once never replace each other's.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST && !overwrite)
            return zarvo::unexpected(fmt::format(
                "a program named '{}' exists: choose another name, or overwrite it", file));
        if (fd < 0 && errno != EEXIST)
            return zarvo::unexpected(fmt::format("can't save '{}': {}", file,
                                                 std::generic_category().message(errno)));
        if (fd >= 0) ::close(fd);
    }
    if (auto saved = save_program(path, program); !saved) {
        // A failed save removes the file only when none was found at the name before this call.
        if (!exists) std::filesystem::remove(path, error);
        return zarvo::unexpected(saved.error().display());
    }
    return file;
}

}  // namespace vizizaru::serve
