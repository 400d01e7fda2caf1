#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/ProgramRun.hpp"

namespace velantrix::testing {

// A program a test talks to line by line: its standard input and output are pipes the test
// holds; standard error is this process's. Always reaped: the destructor kills a program that
// is still running.
class ConversingProgram {
  public:
    // Runs path with the arguments (the program name first) and the environment changed as
    // given; standard error is this process's, or the descriptor given. Throws
    // std::runtime_error when the program cannot be started.
    ConversingProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const EnvironmentChanges& environment = {}, int standardError = -1);
    ~ConversingProgram();
    ConversingProgram(const ConversingProgram&) = delete;
    ConversingProgram& operator=(const ConversingProgram&) = delete;

    std::int32_t pid() const { return pid_; }
    void writeLine(const std::string& line);
    void closeInput();
    // The next line the program wrote, without its line feed; empty when the output ended or
    // nothing came within the limit.
    std::string readLine(double limitSeconds = 20.0);

    // Sends SIGTERM / SIGKILL.
    void terminate();
    void kill();
    // Waits for the program to end: exit status, or -1 and the signal that ended it.
    struct Exit {
        int exitStatus = -1;
        int signal = 0;
    };
    Exit wait();
    // The same, but gives up after limitSeconds (absent then; the program keeps running).
    std::optional<Exit> waitFor(double limitSeconds);

  private:
    static Exit exitOf(int status);

    std::int32_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace velantrix::testing
