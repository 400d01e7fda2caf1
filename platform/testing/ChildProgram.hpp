#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velantrix::testing {

// A program a test starts and holds by its standard input: a pipe whose writing end the test
// keeps open, so a program that runs until its input ends runs until finish(). Its standard
// output goes to /dev/null; standard error is this process's. Always reaped: the destructor
// kills a program that is still running.
class ChildProgram {
  public:
    // Runs path with the arguments (the program name first). Throws std::runtime_error when the
    // program cannot be started.
    ChildProgram(const std::string& path, const std::vector<std::string>& arguments);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    std::int32_t pid() const { return pid_; }
    // Closes the program's input and waits for it to end.
    void finish();
    // Ends the program with SIGKILL and waits for it.
    void kill();

  private:
    void reap();

    std::int32_t pid_ = -1;
    int input_ = -1;
};

}  // namespace velantrix::testing
