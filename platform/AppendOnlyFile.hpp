#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velantrix {

// A file opened for appending only (created when missing, existing bytes kept). Every append is
// one write at the end of the file: it lands whole or not at all, so a reader never sees a torn
// record. Failures throw std::system_error naming the path.
class AppendOnlyFile {
  public:
    // Opens (creating it with the usual permissions when missing) the file at path.
    explicit AppendOnlyFile(std::string path);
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
