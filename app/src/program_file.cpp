/*
 * Turns a keyframe program into JSON text and saves it with replace_file once the program
 * validates. A path that is a symbolic link is resolved one level, so the file it points to is
 * replaced and the link itself stays.
 */
#include "program_file.hpp"

#include "atomic_write.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vizizaru {
namespace {

// Reports the path as the caller gave it, with the errno message.
zarvo::Error save_error(const std::filesystem::path& path, int error) {
    return zarvo::Error::invalid(
        fmt::format("can't save {}: {}", path.string(), std::generic_category().message(error)));
}

// The file to replace: the target of a symbolic link, so that the link stays.
std::filesystem::path destination(const std::filesystem::path& path) {
    // Any error, or a path that is not a link (a missing path included), gives the path itself. A
    // relative link target is taken from the link's own folder, and only one level of link is
    // followed.
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    return target.is_absolute() ? target : path.parent_path() / target;
}

}  // namespace

// ordered_json keeps insertion order: version, name, keyframes, and in each keyframe pan, tilt,
// roll, duration, hold. Absent optional values are left out, while duration and hold are always
// written.
std::string program_text(const zarvo::Program& program) {
    nlohmann::ordered_json doc;
    doc["version"] = program.version;
    if (program.name) doc["name"] = *program.name;
    auto keyframes = nlohmann::ordered_json::array();
    for (const zarvo::Keyframe& k : program.keyframes) {
        nlohmann::ordered_json entry;
        if (k.pan) entry["pan"] = *k.pan;
        if (k.tilt) entry["tilt"] = *k.tilt;
        if (k.roll) entry["roll"] = *k.roll;
        entry["duration"] = k.duration;
        entry["hold"] = k.hold;
        keyframes.push_back(std::move(entry));
    }
    doc["keyframes"] = std::move(keyframes);
    return doc.dump(2) + "\n";
}

zarvo::Result<void> save_program(const std::filesystem::path& path, const zarvo::Program& program) {
    if (auto ok = program.validate(); !ok)
        return zarvo::fail(
            zarvo::Error::invalid(fmt::format("can't save {}: {}", path.string(), ok.error())));
    const std::string text = program_text(program);
    // The error names the path as given, not the resolved link target.
    if (auto written = replace_file(destination(path), text); !written)
        return zarvo::fail(save_error(path, written.error()));
    return {};
}

}  // namespace vizizaru
