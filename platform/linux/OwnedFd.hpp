/*
 * Owns one descriptor, where -1 means none. A move hands it over through release and leaves the
 * source at -1; reset or the destructor closes it once.
 */
#pragma once

#include <unistd.h>

namespace velantrix {

// A descriptor closed when it goes (or when reset).
class OwnedFd {
  public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        // This check keeps a self-move from closing the descriptor it means to keep.
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

}  // namespace velantrix
