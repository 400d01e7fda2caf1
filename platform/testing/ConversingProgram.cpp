/*
 * Runs a program over two pipes: one feeds its standard input, the other carries its standard
 * output back, and its environment is built from the given changes. writeLine and readLine talk to
 * it line by line. readLine keeps bytes past the first line feed in pending_ for later calls.
 * closeInput, terminate and kill end it, and wait or waitFor reap it and turn the status into an
 * Exit. pid_ becomes -1 once the program is reaped, after which signals and waits do nothing. The
 * destructor kills and reaps a program not yet reaped.
 */
#include "platform/testing/ConversingProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velantrix::testing {
ConversingProgram::ConversingProgram(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     const EnvironmentChanges& environment, int standardError) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe: " + std::string(std::strerror(errno)));
    // When the second pipe fails, the first is closed before throwing.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("cannot make a pipe: " + std::string(std::strerror(errno)));
    }
    std::vector<std::string> words = arguments;
    auto argv = nullTerminated(words);
    std::vector<std::string> env = environmentWith(environment);
    auto envp = nullTerminated(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // With -1, descriptor 2 is left alone and the child shares this process's standard error.
    if (standardError >= 0)
        posix_spawn_file_actions_adddup2(&actions, standardError, 2);
    pid_t child = -1;
    const int result =
        ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (result != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(result));
    }
    pid_ = static_cast<std::int32_t>(child);
    input_ = input[1];
    output_ = output[0];
}

ConversingProgram::~ConversingProgram() {
    if (pid_ > 0) {
        kill();
        wait();
    }
    closeInput();
    if (output_ >= 0)
        ::close(output_);
}

void ConversingProgram::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // After closeInput, input_ is -1 and nothing is written, without error.
    while (input_ >= 0 && written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 or a failure other than EINTR throws.
        if (n <= 0)
            throw std::runtime_error("cannot write to the program: " +
                                     std::string(std::strerror(errno)));
        written += static_cast<std::size_t>(n);
    }
}

void ConversingProgram::closeInput() {
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

std::string ConversingProgram::readLine(double limitSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(limitSeconds));
    for (;;) {
        // A line already buffered returns without touching the pipe, so several lines from one
        // read come out one per call.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return {};
        pollfd p{output_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout, or a poll failure other than EINTR, returns empty. The bytes of an unfinished
        // line stay in pending_ for a later call.
        if (ready <= 0)
            return {};
        char chunk[512];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // End of output also gives empty, even when pending_ still holds a final line with no line
        // feed.
        if (n <= 0)
            return {};
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

void ConversingProgram::terminate() {
    if (pid_ > 0)
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

void ConversingProgram::kill() {
    if (pid_ > 0)
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

ConversingProgram::Exit ConversingProgram::wait() {
    Exit exit;
    if (pid_ <= 0)
        return exit;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    // Marked reaped so the destructor and later calls neither signal nor wait on this pid again.
    pid_ = -1;
    return exitOf(status);
}

std::optional<ConversingProgram::Exit> ConversingProgram::waitFor(double limitSeconds) {
    // A program already reaped gives the default Exit, with exitStatus -1 and signal 0, as wait()
    // does.
    if (pid_ <= 0)
        return Exit{};
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(limitSeconds));
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (ended == static_cast<pid_t>(pid_)) {
            pid_ = -1;
            return exitOf(status);
        }
        // waitpid gives 0 while the program runs. Only a failure other than EINTR, such as the pid
        // no longer being a child, gives up early.
        if (ended < 0 && errno != EINTR)
            return std::nullopt;
        // The process is checked every 5 ms, so the call can outlast the limit by about that much.
        if (Clock::now() >= end)
            return std::nullopt;
        ::usleep(5000);
    }
}

ConversingProgram::Exit ConversingProgram::exitOf(int status) {
    Exit exit;
    // A normal exit sets its status and leaves signal 0. A signal death sets the signal and leaves
    // exitStatus -1. Any other status leaves both at their defaults.
    if (WIFEXITED(status))
        exit.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.signal = WTERMSIG(status);
    return exit;
}

}  // namespace velantrix::testing
