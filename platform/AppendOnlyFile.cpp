/*
 * Opens a named file inside a private folder for appending, refusing links and non-regular files,
 * and appends each record in one write, cutting back any partial write.
 */
#include "platform/AppendOnlyFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace velantrix {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

}  // namespace

AppendOnlyFile::AppendOnlyFile(const PrivateFolder& folder, const std::string& name)
    : path_(folder.pathOf(name)) {
    // Never blocks: a pipe without a reader fails at once, one with a reader is refused below.
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const int at = folder.descriptor();
    // O_EXCL tells a file made here from one already there, so only a made file has its mode set
    // below.
    fd_ = ::openat(at, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
    const bool made = fd_ >= 0;
    if (!made && errno == EEXIST)
        fd_ = ::openat(at, name.c_str(), flags);
    if (fd_ < 0) {
        if (errno == ELOOP)
            throw std::runtime_error("a symbolic link");
        fail(errno, "cannot open", path_);
    }
    struct stat info {};
    const bool measured = ::fstat(fd_, &info) == 0;
    // errno is saved before close can change it, so an fstat failure reports its own error.
    const int error = errno;
    if (!measured || !S_ISREG(info.st_mode) || (made && ::fchmod(fd_, 0600) != 0)) {
        // Once the file is measured and regular, only fchmod can have failed, so this errno is its
        // error.
        const int madeError = errno;
        ::close(fd_);
        fd_ = -1;
        if (!measured)
            fail(error, "cannot measure", path_);
        if (!S_ISREG(info.st_mode))
            throw std::runtime_error("not a regular file");
        fail(madeError, "cannot make private", path_);
    }
    sizeAtOpen_ = static_cast<std::uint64_t>(info.st_size);
}

AppendOnlyFile::~AppendOnlyFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void AppendOnlyFile::append(std::string_view bytes) {
    if (bytes.empty())
        return;
    ssize_t written;
    do {
        written = ::write(fd_, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        fail(errno, "cannot append to", path_);
    if (static_cast<std::size_t>(written) != bytes.size()) {
        // Take the partial record back so the file ends on a whole one.
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        // With 10 of 25 bytes written at offset 100, end is 110 and truncating to end - written =
        // 100 removes the partial record.
        if (end >= written)
            (void)::ftruncate(fd_, end - written);
        // write reported no error, so ENOSPC stands for the short write.
        fail(ENOSPC, "short append to", path_);
    }
}

}  // namespace velantrix
