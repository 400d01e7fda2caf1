#include "platform/linux/SpawnCommandRunner.hpp"
#include "platform/linux/OwnedFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace velantrix {
namespace {

using Clock = std::chrono::steady_clock;

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

void check(int rc, const std::string& what) {
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), what);
}

// The child being run: its pid, a pidfd when the kernel has them, and its standard error.
class Child {
  public:
    Child(pid_t pid, int stderrFd, const CommandOptions& options)
        : pid_(pid),
          pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
          stderr_(stderrFd),
          options_(options) {
        if (stderr_.get() >= 0)
            ::fcntl(stderr_.get(), F_SETFL, ::fcntl(stderr_.get(), F_GETFL) | O_NONBLOCK);
    }

    // Waits until the child ends (true, reaped, status stored) or the deadline passes (false),
    // collecting standard error all the while.
    bool waitUntil(Clock::time_point deadline) {
        for (;;) {
            if (tryReap())
                return true;
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // Without a pidfd the end of the child is noticed by looking now and then.
            if (pidfd_.get() < 0)
                remaining = std::min<decltype(remaining)>(remaining, 10);
            pollfd fds[2];
            nfds_t count = 0;
            if (pidfd_.get() >= 0)
                fds[count++] = {pidfd_.get(), POLLIN, 0};
            if (stderr_.get() >= 0)
                fds[count++] = {stderr_.get(), POLLIN, 0};
            const int ready = ::poll(fds, count, static_cast<int>(remaining));
            if (ready < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
            if (ready > 0)
                drainStandardError();
        }
    }

    // Signals the child's process group (and the child itself, should it have left the group).
    void signal(int number) const {
        ::kill(-pid_, number);
        ::kill(pid_, number);
    }

    void reapBlocking() {
        while (!reaped_) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, 0);
            if (got == pid_) {
                status_ = status;
                reaped_ = true;
            } else if (got < 0 && errno != EINTR) {
                reaped_ = true;  // not ours to reap any more (ECHILD)
                reapedElsewhere_ = true;
            }
        }
    }

    // Takes what is in the pipe now; the writers may outlive the child, so this never waits.
    void drainStandardError() {
        char buffer[16384];
        while (stderr_.get() >= 0) {
            const ssize_t n = ::read(stderr_.get(), buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room = options_.standardErrorLimit -
                                         std::min(options_.standardErrorLimit, collected_.size());
                collected_.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            } else if (n == 0) {
                stderr_.reset();
            } else if (errno != EINTR) {
                return;  // EAGAIN: nothing more for now
            }
        }
    }

    int status() const { return status_; }
    // Someone else collected the child's status: how it ended is not known.
    bool reapedElsewhere() const { return reapedElsewhere_; }
    std::string takeStandardError() { return std::move(collected_); }

  private:
    bool tryReap() {
        if (reaped_)
            return true;
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            status_ = status;
            reaped_ = true;
        } else if (got < 0 && errno == ECHILD) {
            reaped_ = true;
            reapedElsewhere_ = true;
        }
        return reaped_;
    }

    pid_t pid_;
    OwnedFd pidfd_;
    OwnedFd stderr_;
    const CommandOptions& options_;
    std::string collected_;
    int status_ = 0;
    bool reaped_ = false;
    bool reapedElsewhere_ = false;
};

// The caller's environment with the given variables set, each in place of its namesake.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        const bool replaced =
            std::any_of(settings.begin(), settings.end(),
                        [&](const auto& setting) { return setting.first == name; });
        if (!replaced)
            variables.emplace_back(variable);
    }
    for (const auto& [name, value] : settings)
        variables.push_back(name + "=" + value);
    return variables;
}

}  // namespace

CommandResult SpawnCommandRunner::run(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      const CommandOptions& options) {
    int pipeFds[2] = {-1, -1};
    if (options.captureStandardError && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe for " + path);
    OwnedFd readEnd(pipeFds[0]);
    OwnedFd writeEnd(pipeFds[1]);

    SpawnSetup setup;
    const std::string context = "cannot start " + path;
    check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0), context);
    if (options.captureStandardError && options.mergeStandardOutput)
        check(posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1), context);
    else
        check(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0),
              context);
    if (options.captureStandardError)
        check(posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2), context);
    else
        check(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0),
              context);
    // Nothing of ours (locks held as descriptors, sockets) leaks into the child.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), context);

    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(posix_spawnattr_setsigmask(&setup.attributes, &empty), context);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &all), context);
    check(posix_spawnattr_setpgroup(&setup.attributes, 0), context);
    check(
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETPGROUP),
        context);

    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        variables = childEnvironment(options.environment);
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    check(::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                        envp.empty() ? environ : envp.data()),
          context);
    writeEnd.reset();

    Child child(pid, readEnd.release(), options);
    CommandResult result;
    bool ended = false;
    try {
        ended = child.waitUntil(Clock::now() + options.timeout);
        if (!ended) {
            result.ending = CommandResult::Ending::timedOut;
            child.signal(SIGTERM);
            if (!child.waitUntil(Clock::now() + options.terminateGrace)) {
                child.signal(SIGKILL);
                child.reapBlocking();
            }
        }
    } catch (...) {
        child.signal(SIGKILL);
        child.reapBlocking();
        throw;
    }
    child.drainStandardError();
    result.standardError = child.takeStandardError();
    const int status = child.status();
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (ended && child.reapedElsewhere()) {
        result.ending = CommandResult::Ending::unknown;
    } else if (ended) {
        if (WIFEXITED(status)) {
            result.exitStatus = WEXITSTATUS(status);
        } else {
            result.ending = CommandResult::Ending::signalled;
        }
    }
    return result;
}

}  // namespace velantrix
