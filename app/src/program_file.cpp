#include "program_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vizizaru {
namespace {

zarvo::Error save_error(const std::filesystem::path& path, int error) {
    return zarvo::Error::invalid(
        fmt::format("can't save {}: {}", path.string(), std::generic_category().message(error)));
}

// The file to replace: the target of a symbolic link, so that the link stays.
std::filesystem::path destination(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    return target.is_absolute() ? target : path.parent_path() / target;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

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
    const std::filesystem::path target = destination(path);

    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;

    // A fresh name beside the target, so that the rename stays on one file system. Created
    // with O_EXCL: never someone else's file.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(),
                                 counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return zarvo::fail(save_error(path, errno));
    }
    if (fd < 0) return zarvo::fail(save_error(path, EEXIST));

    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return zarvo::fail(save_error(path, error));
    };
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
    if (!write_all(fd, text)) return abandon(errno);
    // On disk before the rename: after a power cut the name shows the old or the new text.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return zarvo::fail(save_error(path, error));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return zarvo::fail(save_error(path, error));
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace vizizaru
