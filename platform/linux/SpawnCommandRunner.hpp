#pragma once

#include "platform/CommandRunner.hpp"

namespace velantrix {

// The command runner over posix_spawn, a pidfd and poll.
class SpawnCommandRunner final : public CommandRunner {
  public:
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                      const CommandOptions& options) override;
};

}  // namespace velantrix
