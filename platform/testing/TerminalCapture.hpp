#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace velantrix::testing {

// A pseudo-terminal for a program's output: the program gets the terminal's end as a descriptor
// (and so takes it for a terminal, as a person's shell would give it); what it writes there is
// collected on a thread of its own, so the program never waits for the test to read.
class TerminalCapture {
  public:
    // Throws std::runtime_error when no pseudo-terminal can be had.
    TerminalCapture();
    ~TerminalCapture();
    TerminalCapture(const TerminalCapture&) = delete;
    TerminalCapture& operator=(const TerminalCapture&) = delete;

    // The descriptor to give the program (close-on-exec here; a copy made for the program is not).
    int programEnd() const { return follower_; }
    // Everything written so far, line ends as "\n".
    std::string text() const;
    bool contains(const std::string& fragment) const {
        return text().find(fragment) != std::string::npos;
    }
    // How many times the fragment was written so far.
    std::size_t occurrences(const std::string& fragment) const;

  private:
    void collect();

    int leader_ = -1;
    int follower_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

}  // namespace velantrix::testing
