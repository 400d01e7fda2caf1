#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/ProgramRun.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {

// The real programs of this build in folders of their own: a temporary home, data and runtime
// folder, the helper on a socket in that folder, on the private bus with the tests' fake logind.
class RoadPrograms {
  public:
    RoadPrograms();

    // What every program of the road sees; extra changes win.
    EnvironmentChanges environment(const EnvironmentChanges& extra = {}) const;
    // Starts the helper and waits until it listens (its socket file is removed first).
    std::unique_ptr<ConversingProgram> startHelper(const EnvironmentChanges& extra = {});
    // Starts the daemon and waits until it answers on the command socket; its standard error is
    // the descriptor given, when one is.
    std::unique_ptr<ConversingProgram> startDaemon(const EnvironmentChanges& extra = {},
                                                   int standardError = -1);

    ProgramResult velantrix(std::vector<std::string> arguments,
                            const ProgramInput& input = ProgramInput::none()) const;
    // An acquire as Claude Code's hook runs it, the session id in the payload.
    ProgramResult hookAcquire(const std::string& session) const;
    // One request straight over the command socket, with the tool's time-outs; throws when the
    // daemon cannot be reached or does not answer.
    CLIResponse request(const CLIRequest& request) const;
    static CLIRequest acquireRequest(const std::string& key);
    static CLIRequest releaseRequest(const std::string& key);
    // The daemon's status (absent when it answered without one), and the keys it holds.
    std::optional<DaemonStatus> status() const;
    std::set<std::string> heldKeys() const;

    // The logind locks a process holds, as "what/mode".
    static std::set<std::string> locks(std::int32_t pid);
    static const std::set<std::string> bothLocks;

    TempDir dir;
    std::string home = dir.str() + "/home";
    std::string dataHome = dir.str() + "/data";
    std::string runtime = dir.str() + "/run";
    std::string supportFolder = dataHome + "/Velantrix";
    std::string helperSocket = dir.str() + "/helper.sock";
    std::string cliSocket = supportFolder + "/cli.sock";
    std::string stateFile = supportFolder + "/state.json";
};

// The keys of a state file's assertions; absent when the file is missing or does not decode.
std::optional<std::set<std::string>> stateFileKeys(const std::string& path);

}  // namespace velantrix::testing
