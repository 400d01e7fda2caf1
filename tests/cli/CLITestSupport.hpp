#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/FakeCommandDaemon.hpp"
#include "platform/testing/ProgramRun.hpp"
#include "shared/model/Json.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {

// Daemon answers for the fake daemon's scripts.
inline CLIResponse answer(bool ok) {
    CLIResponse response;
    response.ok = ok;
    return response;
}

inline CLIResponse withWarning(const std::string& warning) {
    CLIResponse response = answer(true);
    response.warning = warning;
    return response;
}

inline CLIResponse refused(const std::string& error) {
    CLIResponse response = answer(false);
    response.error = error;
    return response;
}

inline CLIResponse placedHold(const std::string& key, std::optional<double> applied,
                              std::optional<bool> displayApplied = std::nullopt) {
    CLIResponse response = answer(true);
    response.holdKey = key;
    response.appliedTTLSeconds = applied;
    response.displayApplied = displayApplied;
    return response;
}

// Held, while logind refuses the lock that keeps the display on.
inline CLIResponse withDisplayWarning(CLIResponse response) {
    response.displayApplied = true;
    response.displayHoldWarning = "The display is not kept on. Cause: refused\x1b]0;x\x07.";
    return response;
}

inline CLIResponse statusAnswer(std::optional<std::string> statusJSON) {
    CLIResponse response = answer(true);
    response.statusJSON = std::move(statusJSON);
    return response;
}

// What the tool and the MCP server say of a request the daemon did not answer within its 2 s;
// mayStill says what may still happen.
inline std::string unansweredText(const std::string& mayStill) {
    return "The Velantrix daemon did not answer within 2 s, so " + mayStill +
           " when it does: `velantrix status` shows what is held, and `velantrix release --all` "
           "releases everything.";
}

inline std::string velantrixBinary() {
    return std::string(VELANTRIX_BINARY_DIR) + "/velantrix";
}

// A temporary home and data folder for one test, with the fake daemon listening on the command
// socket inside it (when wanted). The variables are set for this process too, so in-process code
// finds the same socket.
class CLITestHome {
  public:
    explicit CLITestHome(bool withDaemon = true)
        : xdg_("XDG_DATA_HOME", dir_.str() + "/data"), home_("HOME", dir_.str() + "/home") {
        std::filesystem::create_directories(dir_.path() / "data" / "Velantrix");
        std::filesystem::create_directories(dir_.path() / "home");
        if (withDaemon)
            daemon_ = std::make_unique<FakeCommandDaemon>(socketPath());
    }

    std::string socketPath() const { return dir_.str() + "/data/Velantrix/cli.sock"; }
    std::string homePath() const { return dir_.str() + "/home"; }
    const TempDir& dir() const { return dir_; }
    FakeCommandDaemon& daemon() { return *daemon_; }
    bool hasDaemon() const { return daemon_ != nullptr; }

    EnvironmentChanges environment(EnvironmentChanges extra = {}) const {
        extra.emplace("XDG_DATA_HOME", dir_.str() + "/data");
        extra.emplace("HOME", dir_.str() + "/home");
        // The Pi test reads these; a test names them when it wants them.
        extra.emplace("PI_CODING_AGENT", std::nullopt);
        extra.emplace("AI_AGENT", std::nullopt);
        return extra;
    }

    ProgramResult run(const std::vector<std::string>& arguments, const ProgramInput& input,
                      EnvironmentChanges extra = {}) const {
        std::vector<std::string> argv{"velantrix"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProgram(velantrixBinary(), argv, input, environment(std::move(extra)));
    }

  private:
    TempDir dir_;
    ScopedEnv xdg_;
    ScopedEnv home_;
    std::unique_ptr<FakeCommandDaemon> daemon_;
};

}  // namespace velantrix::testing
