/*
 * Runs a program to its end for a test and returns what it wrote and how it ended. runProgram
 * gives it a pipe or a pseudo-terminal as standard input and pipes for output and error. It fills
 * the input pipe before and after the spawn, drains both output pipes until each is closed, kills
 * the program after 30 s, and reaps it. Each descriptor sits in an Fd, so it is closed when the
 * call returns or throws.
 */
#include "platform/testing/ProgramRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/testing/PseudoTerminal.hpp"

extern char** environ;

namespace velantrix::testing {
namespace {

// Owns one descriptor, -1 meaning none; reset() closes it and marks it empty, so it is never
// closed twice.
struct Fd {
    int value = -1;
    ~Fd() { reset(); }
    void reset() {
        if (value >= 0)
            ::close(value);
        value = -1;
    }
};

void makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of the program; only the copies dup2 makes onto 0, 1 and 2
    // reach it.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    readEnd.value = fds[0];
    writeEnd.value = fds[1];
}

}  // namespace

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // Every name listed in changes is dropped from the inherited set; a change with no value
        // only removes the variable, one with a value replaces it.
        if (changes.count(name) == 0)
            out.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value)
            out.push_back(name + "=" + *value);
    return out;
}

// The pointers point into words, which must outlive the result and must not be resized while it is
// used.
std::vector<char*> nullTerminated(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& word : words)
        out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const ProgramInput& input, const EnvironmentChanges& environment) {
    // A program that exits without reading its input must not end this process with the
    // broken-pipe signal when its input is written; the program itself gets the default back.
    ::signal(SIGPIPE, SIG_IGN);

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, ptyLeader, ptyFollower;
    if (input.kind == ProgramInput::Kind::terminal) {
        openPseudoTerminal(ptyLeader.value, ptyFollower.value);
    } else {
        makePipe(inRead, inWrite);
    }
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);

    // The payload is in the pipe before the program starts, as far as the pipe's buffer takes
    // it: a program that waits only briefly for its input finds it there however late this
    // process is scheduled after the start.
    std::size_t offset = 0;
    if (input.kind == ProgramInput::Kind::pipe) {
        ::fcntl(inWrite.value, F_SETFL, O_NONBLOCK);
        while (offset < input.bytes.size()) {
            const ssize_t written =
                ::write(inWrite.value, input.bytes.data() + offset, input.bytes.size() - offset);
            if (written <= 0)
                break;
            offset += static_cast<std::size_t>(written);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int stdinSource =
        input.kind == ProgramInput::Kind::terminal ? ptyFollower.value : inRead.value;
    posix_spawn_file_actions_adddup2(&actions, stdinSource, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.value, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.value, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts with no blocked signals and SIGPIPE at its default, whatever this process
    // has set.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words = arguments;
    std::vector<std::string> env = environmentWith(environment);
    auto argv = nullTerminated(words);
    auto envp = nullTerminated(env);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + path);

    // Closing our copies of the program's ends lets the output pipes reach end of file once the
    // program and its holders exit, and makes writes fail once the program closes its input.
    inRead.reset();
    ptyFollower.reset();
    outWrite.reset();
    errWrite.reset();
    if (input.kind == ProgramInput::Kind::pipe) {
        // The rest of a payload larger than the pipe's buffer; a program that stops reading
        // early must not block the test.
        while (offset < input.bytes.size()) {
            const ssize_t written =
                ::write(inWrite.value, input.bytes.data() + offset, input.bytes.size() - offset);
            if (written > 0) {
                offset += static_cast<std::size_t>(written);
                continue;
            }
            // A full buffer waits up to 50 ms for room; any other failure, such as the broken pipe
            // of a program that closed its input, ends the writing.
            if (written < 0 && errno == EAGAIN) {
                pollfd entry{inWrite.value, POLLOUT, 0};
                ::poll(&entry, 1, 50);
                continue;
            }
            break;
        }
    }
    // With keepOpen the input stays open until runProgram returns, so the program sees no end of
    // file while it runs.
    if (!input.keepOpen)
        inWrite.reset();

    ProgramResult result;
    result.pid = static_cast<std::int32_t>(child);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool killed = false;
    // Runs until both pipes are closed; the 30 s deadline is checked on every pass, which the 100
    // ms poll timeout makes come at least that often.
    while (outRead.value >= 0 || errRead.value >= 0) {
        pollfd entries[2] = {{outRead.value, POLLIN, 0}, {errRead.value, POLLIN, 0}};
        ::poll(entries, 2, 100);
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            Fd& fd = i == 0 ? outRead : errRead;
            if (fd.value < 0 || entries[i].revents == 0)
                continue;
            const ssize_t got = ::read(fd.value, buffer, sizeof buffer);
            if (got > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                fd.reset();
        }
        if (!killed && std::chrono::steady_clock::now() > giveUp) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Overwrites any file at destination and sets its mode to 0755 whatever the source's mode was.
void copyExecutable(const std::string& source, const std::string& destination) {
    std::filesystem::copy_file(source, destination,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(destination, std::filesystem::perms(0755));
}

}  // namespace velantrix::testing
