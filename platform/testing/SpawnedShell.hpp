#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velantrix::testing {

// A real /bin/sh child running a script, in a process group of its own. stop() (and the
// destructor) kills the whole group and reaps every process of it, grandchildren included.
class SpawnedShell {
  public:
    // Runs: sh -c <script> <arguments...> (the first argument becomes $0).
    explicit SpawnedShell(const std::string& script,
                          const std::vector<std::string>& arguments = {});
    ~SpawnedShell();
    SpawnedShell(const SpawnedShell&) = delete;
    SpawnedShell& operator=(const SpawnedShell&) = delete;

    std::int32_t pid() const { return pid_; }
    void stop();

  private:
    std::int32_t pid_ = -1;
};

}  // namespace velantrix::testing
