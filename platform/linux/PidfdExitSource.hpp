#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Logger.hpp"
#include "platform/ProcessExitSource.hpp"

namespace velantrix {

// Process exits through pidfds: every watched process gets a pidfd (pidfd_open) in one epoll
// set, which a thread of the source's own waits on. A pidfd turns readable when its process has
// ended (also when it is a zombie not yet reaped), so a process that ended before it was watched
// is reported at once. An eventfd in the same set wakes the thread to stop.
class PidfdExitSource final : public ProcessExitSource {
  public:
    // log: where the rare failures to watch go (the process watcher's category).
    explicit PidfdExitSource(Logger log);
    ~PidfdExitSource() override;
    PidfdExitSource(const PidfdExitSource&) = delete;
    PidfdExitSource& operator=(const PidfdExitSource&) = delete;

    bool start(Notify notify) override;
    bool watch(std::int32_t pid) override;
    void stop() override;

  private:
    void run();
    void closeQueue();
    // Forgets the registration made under that pidfd; the process id it was for, or -1 when
    // another thread forgot it already.
    std::int32_t forget(int pidfd);

    Logger log_;
    Notify notify_;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, std::int32_t> pids_;  // pidfd -> process id; guarded by mutex_
};

}  // namespace velantrix
