#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

#include "platform/CommandRunner.hpp"

namespace velantrix {

// The command runner over fork and exec, a pidfd and poll. Each child is set to be killed
// (SIGKILL) when the thread that started it ends, which run() outlives: so when the process dies,
// by a crash or a signal, its children go with it.
class SpawnCommandRunner final : public CommandRunner {
  public:
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                      const CommandOptions& options) override;
    void terminateAll() override;

    // The children running now, not yet reaped: only these are ever signalled, so a process id
    // that was reaped and given to another process is never hit.
    struct Running {
        std::mutex mutex;
        std::set<pid_t> pids;
    };

  private:
    Running running_;
};

}  // namespace velantrix
