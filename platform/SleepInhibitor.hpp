#pragma once

#include <set>
#include <stdexcept>
#include <string>

namespace velantrix {

// A held inhibitor lock: an open file descriptor. Closing it (release() or destruction) hands
// the lock back.
class InhibitorLock {
  public:
    InhibitorLock() = default;
    // Takes ownership of fd.
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() { release(); }
    InhibitorLock(InhibitorLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InhibitorLock& operator=(InhibitorLock&& other) noexcept;
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // The descriptor, or -1 when nothing is held; shown in logs to tell locks apart.
    int descriptor() const { return fd_; }
    void release();

  private:
    int fd_ = -1;
};

// Why a lock could not be taken. code is an errno value; what() says what failed and why, for
// people.
class SleepInhibitorError : public std::runtime_error {
  public:
    SleepInhibitorError(int code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// Takes blocking inhibitor locks from the system's login manager.
class SleepInhibitor {
  public:
    virtual ~SleepInhibitor() = default;
    // what is the login manager's colon-separated list of what to inhibit ("sleep:idle",
    // "handle-lid-switch"); who and why are shown to people listing the locks. The lock is held
    // in mode "block" until the returned value releases it. Throws SleepInhibitorError.
    virtual InhibitorLock inhibit(const std::string& what, const std::string& who,
                                  const std::string& why) = 0;
    // What the blocking locks of this process are for, as the login manager lists them now
    // ("sleep:idle"): the one account of which locks are held, whatever descriptors this process
    // still has (a login manager that restarted has forgotten their locks). Throws
    // SleepInhibitorError when they cannot be listed.
    virtual std::set<std::string> listedBlocks() = 0;
};

}  // namespace velantrix
