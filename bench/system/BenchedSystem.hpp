#pragma once

#include <cstdint>
#include <string>

#include "platform/testing/ProgramRun.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::bench {

// A program started in the background with its output going to a file; killed and reaped on
// destruction.
class BackgroundProgram {
  public:
    // arguments: the program's path first, then its arguments.
    BackgroundProgram(std::vector<std::string> arguments,
                      const testing::EnvironmentChanges& environment, const std::string& logFile);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    std::int32_t pid() const { return pid_; }

  private:
    std::int32_t pid_ = -1;
};

// The real helper and daemon of one build, each with folders of its own: a temporary home, data
// and runtime folder, and the helper on a socket in that folder. The system bus is whatever
// DBUS_SYSTEM_BUS_ADDRESS names (scripts/bench starts a private one with the fake logind).
class BenchedSystem {
  public:
    // binaryDir holds velantrix, VelantrixDaemon and VelantrixHelper; the daemon also runs with
    // the changes given (a shorter sweep). Throws when the daemon does not answer within 10 s.
    explicit BenchedSystem(std::string binaryDir,
                           const testing::EnvironmentChanges& daemonChanges = {});
    ~BenchedSystem();

    std::string velantrix() const { return binaryDir_ + "/velantrix"; }
    const testing::EnvironmentChanges& environment() const { return environment_; }
    const std::string& commandSocket() const { return commandSocket_; }
    std::int32_t daemonPid() const { return daemon_->pid(); }
    std::int32_t helperPid() const { return helper_->pid(); }

    // One request straight over the command socket (the tool's time-outs); throws on failure.
    CLIResponse request(const CLIRequest& request) const;
    static CLIResponse requestAt(const std::string& socket, const CLIRequest& request);
    static CLIRequest acquireRequest(const std::string& key);
    static CLIRequest releaseRequest(const std::string& key);

  private:
    std::string binaryDir_;
    testing::TempDir dir_;
    testing::EnvironmentChanges environment_;
    std::string commandSocket_;
    std::unique_ptr<BackgroundProgram> helper_;
    std::unique_ptr<BackgroundProgram> daemon_;
};

}  // namespace velantrix::bench
