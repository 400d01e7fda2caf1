/*
 * Runs this build's real helper, daemon and velantrix tool in a private temporary tree next to the
 * tests' fake logind, and also talks to the daemon directly over its command socket. Every started
 * program gets its folders and sockets from environment(). startHelper and startDaemon return only
 * once their program can be reached, so a test may call request, status or heldKeys right away.
 * heldKeys builds on status, which builds on request; locks reads what the fake logind records for
 * a pid.
 */
#include "tests/road/RoadPrograms.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/FileSystem.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/PersistedDaemonState.hpp"
#include "tests/support/CommandRequests.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;

}  // namespace

const std::set<std::string> RoadPrograms::bothLocks{"handle-lid-switch/block", "sleep:idle/block"};

RoadPrograms::RoadPrograms() {
    // Called only for its effect: the fake logind is up before any program of the road starts.
    FakeLogin1::instance();
    for (const auto& folder : {home, dataHome, runtime})
        fs::create_directories(folder);
    // Owner-only access (0700), as the XDG base directory rules require of XDG_RUNTIME_DIR.
    fs::permissions(runtime, fs::perms::owner_all);
}

EnvironmentChanges RoadPrograms::environment(const EnvironmentChanges& extra) const {
    EnvironmentChanges changes{{"HOME", home},
                               {"XDG_DATA_HOME", dataHome},
                               {"XDG_RUNTIME_DIR", runtime},
                               {"VELANTRIX_HELPER_SOCKET", helperSocket},
                               // The helper runs as whoever runs the tests.
                               {"VELANTRIX_HELPER_UID", std::to_string(realUserId())},
                               {"VELANTRIX_DAEMON_SOCKET", std::nullopt}};
    // Entries of extra replace defaults of the same name and add the rest, so a test's
    // VELANTRIX_LOG_SOCKET is simply added.
    for (const auto& [name, value] : extra)
        changes[name] = value;
    return changes;
}

std::unique_ptr<ConversingProgram> RoadPrograms::startHelper(const EnvironmentChanges& extra) {
    std::error_code ignored;
    // A leftover socket file would let the wait below pass before the new helper listens; when
    // there is no file, the error is ignored.
    fs::remove(helperSocket, ignored);
    const std::string program = kBinaryDir + "/VelantrixHelper";
    auto helper = std::make_unique<ConversingProgram>(program, std::vector<std::string>{program},
                                                      environment(extra));
    // EXPECT rather than ASSERT: when the wait times out, the test is marked failed but still gets
    // the helper.
    EXPECT_TRUE(eventually([&] { return fs::exists(helperSocket); }));
    return helper;
}

std::unique_ptr<ConversingProgram> RoadPrograms::startDaemon(const EnvironmentChanges& extra,
                                                             int standardError) {
    const std::string program = kBinaryDir + "/VelantrixDaemon";
    auto daemon = std::make_unique<ConversingProgram>(program, std::vector<std::string>{program},
                                                      environment(extra), standardError);
    CLIRequest ping;
    ping.op = CLIRequest::Op::ping;
    // A throw from request (socket missing or not listening yet) counts as "not yet", so this
    // polls until a ping is answered.
    EXPECT_TRUE(eventually([&] {
        try {
            return request(ping).ok;
        } catch (const std::exception&) {
            return false;
        }
    }));
    return daemon;
}

ProgramResult RoadPrograms::velantrix(std::vector<std::string> arguments,
                                      const ProgramInput& input) const {
    const std::string program = kBinaryDir + "/velantrix";
    arguments.insert(arguments.begin(), program);
    return runProgram(program, arguments, input, environment());
}

ProgramResult RoadPrograms::hookAcquire(const std::string& session) const {
    return velantrix({"acquire", "--tool", "claude-code"},
                     ProgramInput::pipe(R"({"session_id":")" + session + R"("})"));
}

CLIResponse RoadPrograms::request(const CLIRequest& request) const {
    LocalStreamSocket socket;
    if (socket.open().value < 0)
        throw std::runtime_error("socket() failed");
    socket.setTimeouts(0.25, 2.0);
    if (socket.connect(cliSocket).value < 0)
        throw std::runtime_error("the daemon is not listening");
    const std::string frame = CLIFraming::encode(request);
    // A short write counts as failure; nothing is retried.
    if (socket.write(frame.data(), frame.size()).value != static_cast<long>(frame.size()))
        throw std::runtime_error("the request was not taken");
    // readFrame asks for an exact byte count. The loop keeps reading until it has that many,
    // retries interrupted reads, and throws on end of stream, an error or a time-out.
    const std::string body = CLIFraming::readFrame([&](std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t filled = 0;
        while (filled < count) {
            const SystemCallResult got = socket.read(bytes.data() + filled, count - filled);
            if (got.value < 1 && !got.interrupted())
                throw std::runtime_error("no answer");
            filled += got.value > 0 ? static_cast<std::size_t>(got.value) : 0;
        }
        return bytes;
    });
    return CLIResponse::decode(body);
}

CLIRequest RoadPrograms::acquireRequest(const std::string& key) {
    return testing::acquireRequest(key, "road");
}

CLIRequest RoadPrograms::releaseRequest(const std::string& key) {
    return testing::releaseRequest(key, "road");
}

std::optional<DaemonStatus> RoadPrograms::status() const {
    CLIRequest status;
    status.op = CLIRequest::Op::status;
    const CLIResponse response = request(status);
    // An answer without a status gives nullopt, and heldKeys then returns an empty set; an
    // unreachable daemon still throws from request.
    if (!response.statusJSON)
        return std::nullopt;
    return DaemonStatus::decode(*response.statusJSON);
}

std::set<std::string> RoadPrograms::heldKeys() const {
    std::set<std::string> keys;
    if (const auto now = status())
        for (const auto& assertion : now->assertions)
            keys.insert(assertion.key);
    return keys;
}

std::set<std::string> RoadPrograms::locks(std::int32_t pid) {
    return FakeLogin1::instance().openLocks(pid);
}

// Reads the state file directly, so it works with no daemon running.
std::optional<std::set<std::string>> stateFileKeys(const std::string& path) {
    const auto bytes = readWholeFile(path);
    if (!bytes)
        return std::nullopt;
    const auto state = PersistedDaemonState::decode(*bytes);
    if (!state)
        return std::nullopt;
    std::set<std::string> keys;
    for (const auto& assertion : state->assertions)
        keys.insert(assertion.key);
    return keys;
}

}  // namespace velantrix::testing
