/*
 * Starts /bin/sh with posix_spawn in a new process group, with an empty signal mask and this
 * process's environment. stop() kills that group and reaps its members until none remain, and the
 * destructor calls stop().
 */
#include "platform/testing/SpawnedShell.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

#include "platform/testing/ProgramRun.hpp"

extern char** environ;

namespace velantrix::testing {

SpawnedShell::SpawnedShell(const std::string& script, const std::vector<std::string>& arguments) {
    // Orphaned grandchildren come back to this process, so stop() can reap them too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::vector<std::string> words{"sh", "-c", script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto argv = nullTerminated(words);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group id 0 with POSIX_SPAWN_SETPGROUP gives the child a group whose id is its own pid, which
    // is why stop() can address the whole group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // With an empty mask, signals this process blocks are not left blocked in the shell.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int result = posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        throw std::runtime_error("cannot start /bin/sh");
    pid_ = static_cast<std::int32_t>(child);
}

SpawnedShell::~SpawnedShell() {
    stop();
}

void SpawnedShell::stop() {
    if (pid_ < 1)
        return;
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    for (;;) {
        int status = 0;
        // Waiting on -pid reaps any child in that group. The loop ends only on an error other than
        // EINTR.
        const pid_t reaped = ::waitpid(-static_cast<pid_t>(pid_), &status, 0);
        if (reaped < 0 && errno == EINTR)
            continue;
        if (reaped < 0)
            break;  // ECHILD: nothing of the group is left
    }
    // Clearing pid_ makes a later stop(), including the destructor's, return at once.
    pid_ = -1;
}

}  // namespace velantrix::testing
