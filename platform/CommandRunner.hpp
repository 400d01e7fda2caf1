#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace velantrix {

struct CommandOptions {
    // How long the program may run before it is asked to terminate.
    std::chrono::milliseconds timeout{10000};
    // How long it has after that request before it is killed.
    std::chrono::milliseconds terminateGrace{2000};
    // Collect standard error (true) or send it to /dev/null.
    bool captureStandardError = true;
    // At most this many bytes of standard error are kept; the rest is read and dropped, so a
    // chatty program never stalls on a full pipe.
    std::size_t standardErrorLimit = 1 << 20;
    // Collect standard output too, into the same text as standard error (for programs that
    // answer a question on standard output). Only with captureStandardError.
    bool mergeStandardOutput = false;
    // Variables set in the child's environment (name, value), each in place of the caller's
    // variable of that name; the rest of the caller's environment is passed on unchanged.
    std::vector<std::pair<std::string, std::string>> environment;
};

struct CommandResult {
    enum class Ending {
        exited,     // ended by itself with exitStatus
        signalled,  // ended by signal `signal` before the time-out
        timedOut,   // still running at the time-out; terminated, or killed after the grace
        unknown,    // reaped by someone else (SIGCHLD ignored, another waiter): no status to tell
    };
    Ending ending = Ending::exited;
    int exitStatus = 0;
    int signal = 0;
    // What the program wrote to standard error up to its end (when captured).
    std::string standardError;

    bool succeeded() const { return ending == Ending::exited && exitStatus == 0; }
};

// Runs external programs one call at a time: standard input from /dev/null, standard output to
// /dev/null (unless merged into standard error), standard error captured or discarded. The child
// starts with default signal dispositions and an empty signal mask, in a process group of its own.
// When it outlives the time-out, the group is sent SIGTERM, then SIGKILL once the grace has passed.
// The child is always reaped before run() returns; what its own children left running after it
// ended does not delay the return. Programs end with the process that started them: a child is
// killed when that process dies, however it dies, and terminateAll() ends them before a planned
// exit.
class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // path is run as given (no search). Throws std::system_error when it cannot be started.
    virtual CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                              const CommandOptions& options) = 0;
    // Asks every program running now (each one's process group) to terminate, from any thread,
    // without waiting: their run() calls then return as they end. A runner that starts no
    // process has none to end.
    virtual void terminateAll() {}
};

}  // namespace velantrix
