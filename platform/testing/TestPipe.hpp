#pragma once

#include <string_view>

namespace velantrix::testing {

// A pipe whose reading end a test hands to the code under test and whose writing end it feeds.
class TestPipe {
  public:
    TestPipe();
    ~TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    int readFd() const { return read_; }
    // Writes all bytes (blocking while the pipe is full).
    void write(std::string_view bytes);
    void closeWriter();

  private:
    int read_ = -1;
    int write_ = -1;
};

// A new pseudo-terminal; its follower end is a terminal for isatty.
class TestTerminal {
  public:
    TestTerminal();
    ~TestTerminal();
    TestTerminal(const TestTerminal&) = delete;
    TestTerminal& operator=(const TestTerminal&) = delete;

    int followerFd() const { return follower_; }
    // Types bytes as if a person entered them.
    void type(std::string_view bytes);

  private:
    int leader_ = -1;
    int follower_ = -1;
};

}  // namespace velantrix::testing
