/*
 * Starts the real helper and daemon of one build as background processes inside a temporary folder
 * tree, and lets benchmarks send command-socket requests to that daemon. The BenchedSystem
 * constructor creates the folders and starts the helper. It waits until the helper's socket file
 * appears, then starts the daemon with the same environment plus the caller's changes, and pings
 * it until it answers. Each BackgroundProgram owns one spawned process and kills and reaps it when
 * destroyed. Requests go through DaemonSocketClient with its default time-outs.
 */
#include "bench/system/BenchedSystem.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "cli/DaemonSocketClient.hpp"
#include "tests/support/CommandRequests.hpp"

namespace velantrix::bench {
namespace {

namespace fs = std::filesystem;

// Polls every 20 ms until the deadline, then checks once more. A condition that becomes true right
// at the deadline still counts, and zero seconds gives a single check.
bool waitFor(const std::function<bool()>& ready, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

}  // namespace

BackgroundProgram::BackgroundProgram(std::vector<std::string> arguments,
                                     const testing::EnvironmentChanges& environment,
                                     const std::string& logFile) {
    const std::string path = arguments.at(0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null. Standard output is appended to the log, created with
    // mode 0600. Standard error is duplicated onto standard output, so both streams land in the
    // same file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> variables = testing::environmentWith(environment);
    auto argv = testing::nullTerminated(arguments);
    auto envp = testing::nullTerminated(variables);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not errno. The file actions are
    // destroyed before the check, so they are freed on failure too.
    const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + path);
    pid_ = pid;
}

// SIGKILL gives the program no chance to clean up. The waitpid reaps it so no zombie is left
// behind.
BackgroundProgram::~BackgroundProgram() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

BenchedSystem::BenchedSystem(std::string binaryDir,
                             const testing::EnvironmentChanges& daemonChanges)
    : binaryDir_(std::move(binaryDir)) {
    const std::string home = dir_.str() + "/home";
    const std::string data = dir_.str() + "/data";
    const std::string runtime = dir_.str() + "/run";
    for (const auto& folder : {home, data, runtime})
        fs::create_directories(folder);
    // Restricts the runtime folder to its owner, the 0700 mode the XDG base directory
    // specification expects of XDG_RUNTIME_DIR.
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string helperSocket = dir_.str() + "/helper.sock";
    commandSocket_ = data + "/Velantrix/cli.sock";
    environment_ = {{"HOME", home},
                    {"XDG_DATA_HOME", data},
                    {"XDG_RUNTIME_DIR", runtime},
                    {"VELANTRIX_HELPER_SOCKET", helperSocket},
                    // The helper runs as whoever runs the benchmark.
                    {"VELANTRIX_HELPER_UID", std::to_string(::getuid())},
                    {"VELANTRIX_DAEMON_SOCKET", std::nullopt}};

    helper_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{binaryDir_ + "/VelantrixHelper"}, environment_,
        dir_.str() + "/helper.log");
    // The helper counts as ready once its socket file exists.
    if (!waitFor([&] { return fs::exists(helperSocket); }, 10))
        throw std::runtime_error("the helper did not listen within 10 s");
    testing::EnvironmentChanges daemonEnvironment = environment_;
    // The caller's changes add to or override the shared environment for the daemon only; the
    // helper already runs with environment_.
    for (const auto& [name, value] : daemonChanges)
        daemonEnvironment[name] = value;
    daemon_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{binaryDir_ + "/VelantrixDaemon"}, daemonEnvironment,
        dir_.str() + "/daemon.log");
    CLIRequest ping;
    ping.op = CLIRequest::Op::ping;
    // Connection failures before the daemon listens throw, and these count as not answering until
    // the 10 s run out.
    const bool answers = waitFor(
        [&] {
            try {
                return request(ping).ok;
            } catch (const std::exception&) {
                return false;
            }
        },
        10);
    if (!answers)
        throw std::runtime_error("the daemon did not answer within 10 s");
}

// Stops the daemon before the helper, the reverse of start order, and both before dir_ and its
// sockets and logs are removed.
BenchedSystem::~BenchedSystem() {
    daemon_.reset();
    helper_.reset();
}

CLIResponse BenchedSystem::request(const CLIRequest& request) const {
    return requestAt(commandSocket_, request);
}

// Static, so a benchmark can reach a daemon on another socket without a BenchedSystem.
CLIResponse BenchedSystem::requestAt(const std::string& socket, const CLIRequest& request) {
    return DaemonSocketClient::send(request, socket, DaemonSocketClient::Timeouts{});
}

// Builds the shared test acquire request for this key with the tool name bench.
CLIRequest BenchedSystem::acquireRequest(const std::string& key) {
    return testing::acquireRequest(key, "bench");
}

CLIRequest BenchedSystem::releaseRequest(const std::string& key) {
    return testing::releaseRequest(key, "bench");
}

}  // namespace velantrix::bench
