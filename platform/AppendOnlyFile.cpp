#include "platform/AppendOnlyFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velantrix {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

}  // namespace

AppendOnlyFile::AppendOnlyFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0)
        fail(errno, "cannot open", path_);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        fail(error, "cannot measure", path_);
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
        if (end >= written)
            (void)::ftruncate(fd_, end - written);
        fail(ENOSPC, "short append to", path_);
    }
}

}  // namespace velantrix
