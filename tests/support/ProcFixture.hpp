#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace velantrix::testing {

// A /proc-like tree in a temporary folder: <root>/<pid>/stat, exe (a symbolic link, which may
// dangle) and cmdline, and <root>/stat with the boot time.
class ProcFixture {
  public:
    struct Process {
        std::int32_t pid = 0;
        std::int32_t parent = 0;
        std::string comm = "proc";  // the name inside the parentheses of stat
        std::optional<std::string> exe{};
        std::vector<std::string> arguments{};  // written NUL-terminated; none: empty cmdline
        unsigned long long userTicks = 0;
        unsigned long long systemTicks = 0;
        unsigned long long startTicks = 12345;  // the start time, in clock ticks since boot
    };

    ProcFixture();

    const std::string& root() const { return root_; }
    void add(const Process& process);
    void remove(std::int32_t pid);
    // Writes raw text as <root>/<pid>/stat.
    void writeStat(std::int32_t pid, const std::string& content);
    // Writes <root>/stat with the line "btime <seconds>" among others.
    void setBootTime(const std::string& seconds);
    // An open descriptor of a process: <root>/<pid>/fd/<fd>, a link to target ("socket:[123]",
    // "/dev/null").
    void addDescriptor(std::int32_t pid, int fd, const std::string& target);
    // A file or folder at <root>/<relative>, for names that are not processes.
    void addEntry(const std::string& relative);

  private:
    TempDir dir_;
    std::string root_;
};

}  // namespace velantrix::testing
