/*
 * Runs a dbus-daemon, and the fake logind when asked for, as child processes owned by one object.
 * start() first stops whatever runs, then spawns the daemon on the chosen socket and takes the
 * address it prints as the sign that it listens. Then it spawns the fake with
 * DBUS_SYSTEM_BUS_ADDRESS set to that socket, and waits for it to print ready. stop() thaws the
 * daemon, kills both and removes the socket file, so start() and stop() may be called in any order
 * and repeated.
 */
#include "platform/testing/PrivateSystemBus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace velantrix::testing {
namespace {

// Starts the program, its standard output on a pipe and DBUS_SYSTEM_BUS_ADDRESS set to address
// when given, and returns the first line it writes.
std::string spawnAndReadLine(const std::vector<std::string>& words, const std::string& address,
                             std::int32_t& pid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("private bus: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe was made close-on-exec, but dup2 onto descriptor 1 gives a copy without that flag,
    // so only standard output reaches the program.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (address.empty() || std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
            environment.emplace_back(*e);
    if (!address.empty())
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    const int r = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (r != 0) {
        ::close(ends[0]);
        throw std::runtime_error("private bus: cannot start " + words[0] + ": " + std::strerror(r));
    }
    pid = child;
    std::string line;
    char c;
    // The line ends at the first newline or at end of file; a program that writes nothing gives an
    // empty string.
    while (::read(ends[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(ends[0]);
    return line;
}

void end(std::int32_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(std::string socketPath, bool withFakeLogin1)
    : socketPath_(std::move(socketPath)), withFake_(withFakeLogin1) {
    start();
}

PrivateSystemBus::~PrivateSystemBus() {
    stop();
}

void PrivateSystemBus::start() {
    stop();
    ::unlink(socketPath_.c_str());
    const std::string printed =
        spawnAndReadLine({"/usr/bin/dbus-daemon",
                          "--config-file=" VELANTRIX_SOURCE_DIR "/tests/dbus/system-bus.conf",
                          "--address=" + address(), "--nofork", "--nopidfile", "--print-address=1"},
                         "", busPid_);
    // An empty line means the daemon ended or closed its output before it printed an address.
    if (printed.empty()) {
        stop();
        throw std::runtime_error("private bus: dbus-daemon did not start");
    }
    if (withFake_ &&
        spawnAndReadLine({VELANTRIX_FAKE_LOGIN1_PATH}, address(), fakePid_) != "ready") {
        stop();
        throw std::runtime_error("private bus: the fake logind did not start");
    }
}

void PrivateSystemBus::stop() {
    // Thawing first also clears frozen_, so the next daemon start() spawns is not taken for a
    // stopped one.
    thaw();
    end(fakePid_);
    end(busPid_);
    ::unlink(socketPath_.c_str());
}

void PrivateSystemBus::freeze() {
    if (busPid_ > 0 && !frozen_) {
        ::kill(busPid_, SIGSTOP);
        frozen_ = true;
    }
}

void PrivateSystemBus::thaw() {
    if (busPid_ > 0 && frozen_)
        ::kill(busPid_, SIGCONT);
    frozen_ = false;
}

}  // namespace velantrix::testing
