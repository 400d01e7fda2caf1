#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velantrix::testing {

// A stand-in for the journal's socket (/dev/log): a datagram socket bound at the path given that
// takes in only what is read. It reads nothing until start(), as a journal that is behind; then a
// thread of its own reads every line as it comes, as journald does once it catches up.
class FakeJournal {
  public:
    explicit FakeJournal(const std::string& path);
    ~FakeJournal();
    FakeJournal(const FakeJournal&) = delete;
    FakeJournal& operator=(const FakeJournal&) = delete;

    const std::string& path() const { return path_; }

    // Every line waiting in the socket now, read on the caller's thread (before start()).
    std::vector<std::string> drain();
    void start();
    void stop();

    // Every line read so far, in the order read.
    std::vector<std::string> lines() const;
    // The lines read, once one ends with the text given; empty when none did within 30 s.
    std::vector<std::string> linesUpTo(const std::string& last) const;

  private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// A syslog line's priority ("<14>..." is 14), or -1 when it has none.
int syslogPriority(const std::string& line);

}  // namespace velantrix::testing
