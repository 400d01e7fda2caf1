/*
 * Wraps three POSIX calls: stat for a file's signature, readlink of <procRoot>/self/exe with a
 * buffer that grows until the whole path fits, and realpath, whose allocated result is copied and
 * then freed.
 */
#include "platform/ExecutableFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace velantrix {

std::optional<FileSignature> fileSignature(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileSignature{
        .device = static_cast<std::int64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
        .size = static_cast<std::int64_t>(info.st_size),
        .mtimeSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
        .mtimeNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
    };
}

std::optional<std::string> runningExecutablePath(const std::string& procRoot) {
    const std::string link = procRoot + "/self/exe";
    std::string buffer(PATH_MAX, '\0');
    // readlink neither adds a terminating null nor reports a cut, so a length equal to the buffer
    // size may be a truncated path; the buffer then doubles (PATH_MAX, twice, four and eight times
    // that), and after four full reads the path is absent.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            constexpr std::string_view deleted = " (deleted)";
            // "/usr/bin/tool (deleted)" becomes "/usr/bin/tool".
            if (buffer.ends_with(deleted))
                buffer.resize(buffer.size() - deleted.size());
            return buffer;
        }
        buffer.assign(buffer.size() * 2, '\0');  // may have been cut short: try a larger one
    }
    return std::nullopt;
}

std::optional<std::string> canonicalPath(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, which is why it is freed with
    // std::free.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace velantrix
