#include "platform/linux/SpawnCommandRunner.hpp"
#include "platform/linux/OwnedFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

using Running = SpawnCommandRunner::Running;

// The child being run: its pid, a pidfd when the kernel has them, and its standard error. It is
// among the running children from its start until it is reaped.
class Child {
  public:
    Child(pid_t pid, int stderrFd, const CommandOptions& options, Running& running)
        : running_(running),
          pid_(pid),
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
            // Waits for the end without reaping, so that the reaping itself, under the lock,
            // never waits.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
                errno == EINTR)
                continue;
            tryReap();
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
        const std::lock_guard lock(running_.mutex);
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            status_ = status;
            reaped_ = true;
        } else if (got < 0 && errno == ECHILD) {
            reaped_ = true;  // not ours to reap any more
            reapedElsewhere_ = true;
        }
        if (reaped_)
            running_.pids.erase(pid_);
        return reaped_;
    }

    Running& running_;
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

// What the child does between fork and exec: only calls that are safe in a child of a process
// with threads. Never returns; an exec that fails is reported on errorFd.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, char* const* envp,
                                pid_t parent, int standardOutput, int standardError, int errorFd) {
    // Killed when the starting thread ends, and so with the process; a parent that died already
    // before this was set is not waited for.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
    ::setpgid(0, 0);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP)
            (void)::sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing < 0 || ::dup2(nothing, 0) < 0 ||
        ::dup2(standardOutput >= 0 ? standardOutput : nothing, 1) < 0 ||
        ::dup2(standardError >= 0 ? standardError : nothing, 2) < 0) {
        const int error = errno;
        (void)!::write(errorFd, &error, sizeof error);
        ::_exit(127);
    }
    // Nothing of ours (locks held as descriptors, sockets) leaks into the program; the error
    // report closes by itself at the exec.
    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(errorFd - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(errorFd + 1), ~0U, 0U);
    ::execve(path, argv, envp);
    const int error = errno;
    (void)!::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

// A pipe whose ends are close-on-exec and above the standard descriptors.
void makePipe(OwnedFd& readEnd, OwnedFd& writeEnd, const std::string& context) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), context);
    readEnd = OwnedFd(fds[0]);
    writeEnd = OwnedFd(fds[1]);
    for (OwnedFd* end : {&readEnd, &writeEnd}) {
        if (end->get() > 2)
            continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            throw std::system_error(errno, std::generic_category(), context);
        *end = OwnedFd(moved);
    }
}

}  // namespace

void SpawnCommandRunner::terminateAll() {
    const std::lock_guard lock(running_.mutex);
    for (const pid_t pid : running_.pids) {
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
    }
}

CommandResult SpawnCommandRunner::run(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      const CommandOptions& options) {
    const std::string context = "cannot start " + path;
    OwnedFd readEnd, writeEnd;
    if (options.captureStandardError)
        makePipe(readEnd, writeEnd, context);
    OwnedFd errorRead, errorWrite;
    makePipe(errorRead, errorWrite, context);

    // Everything the child needs is made before the fork: it allocates nothing.
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int standardError = options.captureStandardError ? writeEnd.get() : -1;
    const int standardOutput =
        options.captureStandardError && options.mergeStandardOutput ? writeEnd.get() : -1;
    const pid_t parent = ::getpid();

    std::vector<std::string> variables;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        variables = childEnvironment(options.environment);
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    {
        // Registered before any other thread could want to end it.
        const std::lock_guard lock(running_.mutex);
        pid = ::fork();
        if (pid == 0)
            becomeProgram(path.c_str(), argv.data(), envp.empty() ? environ : envp.data(), parent,
                          standardOutput, standardError, errorWrite.get());
        if (pid < 0)
            throw std::system_error(errno, std::generic_category(), context);
        running_.pids.insert(pid);
    }
    ::setpgid(pid, pid);  // also here: a terminateAll() right away reaches the group
    writeEnd.reset();
    errorWrite.reset();

    Child child(pid, readEnd.release(), options, running_);
    int startError = 0;
    ssize_t got;
    do {
        got = ::read(errorRead.get(), &startError, sizeof startError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof startError)) {
        child.reapBlocking();
        throw std::system_error(startError, std::generic_category(), context);
    }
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
