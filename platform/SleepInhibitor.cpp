/*
 * Implements InhibitorLock's move assignment and release, so the owned descriptor is closed only
 * once.
 */
#include "platform/SleepInhibitor.hpp"

#include <unistd.h>

namespace velantrix {

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
    // Without this check, a self-move would close the descriptor it keeps.
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void InhibitorLock::release() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace velantrix
