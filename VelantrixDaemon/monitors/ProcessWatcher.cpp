#include "VelantrixDaemon/monitors/ProcessWatcher.hpp"

#include <string>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

ProcessWatcher::ProcessWatcher(Scheduler& scheduler, ProcessExitSource& source)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "ProcessWatcher"),
      scheduler_(scheduler),
      source_(source) {}

ProcessWatcher::~ProcessWatcher() {
    source_.stop();
}

void ProcessWatcher::start() {
    if (started_)
        return;
    // Runs on the exit source's thread, or on the caller's for a registration that failed: it
    // forgets the id and hands the exit to the main loop.
    std::shared_ptr<Core> core = core_;
    std::weak_ptr<ProcessWatcher*> self = self_;
    Scheduler* scheduler = &scheduler_;
    notify_ = [core, self, scheduler](std::int32_t pid) {
        {
            std::lock_guard lock(core->mutex);
            core->watched.erase(pid);
        }
        scheduler->post([self, pid] {
            if (auto watcher = self.lock(); watcher && (*watcher)->onProcessExit)
                (*watcher)->onProcessExit(pid);
        });
    };
    started_ = source_.start(notify_);
}

void ProcessWatcher::watch(std::int32_t pid) {
    if (pid <= 0 || !started_)
        return;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->watched.insert(pid).second)
            return;
    }
    // A process that is already gone is reported as an exit straight away.
    if (!source_.watch(pid))
        notify_(pid);
}

bool ProcessWatcher::isWatching(std::int32_t pid) const {
    std::lock_guard lock(core_->mutex);
    return core_->watched.count(pid) != 0;
}

}  // namespace velantrix
