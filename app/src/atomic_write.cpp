#include "atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace vizizaru {
namespace {

zarvo::Result<void> failure(const std::filesystem::path& path, int error) {
    return zarvo::fail(zarvo::Error::invalid(
        fmt::format("can't write {}: {}", path.string(), std::generic_category().message(error))));
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

zarvo::Result<void> write_atomically(const std::filesystem::path& path, std::string_view content) {
    if (auto written = replace_file(path, content); !written) return failure(path, written.error());
    return {};
}

zarvo::expected<void, int> replace_file(const std::filesystem::path& path,
                                        std::string_view content) {
    if (path.empty() || !path.has_filename()) return zarvo::unexpected<int>(EISDIR);
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";

    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return zarvo::unexpected<int>(EISDIR);

    // A name of our own beside the target, so that the rename stays within one file system.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                      counter.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return zarvo::unexpected<int>(errno);
    }
    if (fd < 0) return zarvo::unexpected<int>(EEXIST);

    // Keeping the mode is a courtesy: a file of another owner in our directory cannot keep it.
    if (exists) (void)::fchmod(fd, existing.st_mode & 07777);
    int error = 0;
    if (!write_all(fd, content)) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return zarvo::unexpected<int>(error);
    }
    // The rename itself on disk too: after a power cut the name shows the old or the new text.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace vizizaru
