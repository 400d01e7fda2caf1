#pragma once

#include <istream>
#include <ostream>
#include <streambuf>

namespace velantrix {

// Text streams over a file descriptor (standard input, output and error), made only by the
// programs that need them: unlike the standard stream objects, nothing of them is set up before
// the first one is made.

// Writes through a buffer of its own; flushes when full, on sync and when destroyed. A failed
// write makes the stream bad, as the standard streams do; the bytes are dropped.
class DescriptorOutputBuffer final : public std::streambuf {
  public:
    explicit DescriptorOutputBuffer(int fd);
    ~DescriptorOutputBuffer() override;
    DescriptorOutputBuffer(const DescriptorOutputBuffer&) = delete;
    DescriptorOutputBuffer& operator=(const DescriptorOutputBuffer&) = delete;

  protected:
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    int fd_;
    char buffer_[4096];
};

class DescriptorInputBuffer final : public std::streambuf {
  public:
    explicit DescriptorInputBuffer(int fd) : fd_(fd) {}

  protected:
    int_type underflow() override;

  private:
    int fd_;
    char buffer_[4096];
};

class DescriptorOutputStream final : public std::ostream {
  public:
    explicit DescriptorOutputStream(int fd) : std::ostream(nullptr), buffer_(fd) {
        rdbuf(&buffer_);
    }

  private:
    DescriptorOutputBuffer buffer_;
};

class DescriptorInputStream final : public std::istream {
  public:
    explicit DescriptorInputStream(int fd) : std::istream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

  private:
    DescriptorInputBuffer buffer_;
};

}  // namespace velantrix
