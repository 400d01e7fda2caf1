/*
 * Starts a program with posix_spawn. Its standard input is the reading end of a pipe and its
 * output goes to /dev/null, while the test keeps the writing end. finish closes that end and kill
 * sends SIGKILL; both then reap the program.
 */
#include "platform/testing/ChildProgram.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/testing/ProgramRun.hpp"

extern char** environ;

namespace velantrix::testing {

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& arguments) {
    int input[2];
    // O_CLOEXEC keeps both ends out of the child. dup2 onto descriptor 0 clears the flag, so only
    // that copy of the reading end is inherited.
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe: " + std::string(std::strerror(errno)));
    std::vector<std::string> words = arguments;
    auto argv = nullTerminated(words);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int result = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (result != 0) {
        ::close(input[1]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(result));
    }
    pid_ = static_cast<std::int32_t>(child);
    input_ = input[1];
}

ChildProgram::~ChildProgram() {
    kill();
}

void ChildProgram::finish() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    reap();
}

void ChildProgram::kill() {
    if (pid_ > 0)
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
    finish();
}

void ChildProgram::reap() {
    if (pid_ <= 0)
        return;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared so a later reap, from kill() after finish() or from the destructor, does not wait
    // again.
    pid_ = -1;
}

}  // namespace velantrix::testing
