#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/PrivateFolder.hpp"

namespace velantrix {

// A file opened for appending only (created when missing, existing bytes kept). Every append is
// one write at the end of the file: it lands whole or not at all, so a reader never sees a torn
// record. Failures throw std::system_error naming the path, or std::runtime_error saying what
// stands there in place of a regular file.
class AppendOnlyFile {
  public:
    // Opens the file of that name in the folder, through the folder: a link there is refused,
    // not followed, and so is anything but a regular file (a pipe is never waited on). A file
    // made here is mode 0600 whatever the umask.
    AppendOnlyFile(const PrivateFolder& folder, const std::string& name);
    ~AppendOnlyFile();
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // The file's size when it was opened.
    std::uint64_t sizeAtOpen() const { return sizeAtOpen_; }
    // Appends the bytes in one write. A short write is taken back (the file is cut to its size
    // before the append) and reported as a failure.
    void append(std::string_view bytes);

  private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t sizeAtOpen_ = 0;
};

}  // namespace velantrix
