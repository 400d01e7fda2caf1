#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/Logger.hpp"
#include "platform/ProcessExitSource.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// Tells the daemon, without polling, when a process that holds an assertion exits. The exit
// source waits on a thread of its own; every exit is handed to the main loop, where
// onProcessExit runs once per reported exit. There is no way to stop watching a process id: a
// watch ends when the process exits, or at once when the process is already gone (reported as
// an exit straight away).
class ProcessWatcher {
  public:
    // Both must outlive the watcher; the destructor stops the source.
    ProcessWatcher(Scheduler& scheduler, ProcessExitSource& source);
    ~ProcessWatcher();
    ProcessWatcher(const ProcessWatcher&) = delete;
    ProcessWatcher& operator=(const ProcessWatcher&) = delete;

    // Set by the coordinator before start(); called on the main loop with the process id.
    std::function<void(std::int32_t pid)> onProcessExit;

    // Starts the exit source. Called once. When it cannot start, no exit is ever reported and
    // watch() does nothing.
    void start();
    // Registers an exit event for the process unless it is already watched; ids below 1 are
    // ignored.
    void watch(std::int32_t pid);

    // Whether an exit of the process is awaited (registered and not yet reported).
    bool isWatching(std::int32_t pid) const;

  private:
    // What the exit source's thread shares with the main thread.
    struct Core {
        std::mutex mutex;
        std::set<std::int32_t> watched;  // guarded by mutex
    };

    Logger log_;
    Scheduler& scheduler_;
    ProcessExitSource& source_;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    ProcessExitSource::Notify notify_;
    // Dropped by the destructor, so exits already posted to the main loop find no watcher.
    std::shared_ptr<ProcessWatcher*> self_ = std::make_shared<ProcessWatcher*>(this);
    bool started_ = false;
};

}  // namespace velantrix
