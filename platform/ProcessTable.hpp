#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velantrix {

// What the operating system can tell about running processes. Every query answers "nothing"
// (absent, -1 or an empty list) when the process is gone or cannot be read; none throws.
class ProcessTable {
  public:
    virtual ~ProcessTable() = default;

    // The process on whose behalf the table is asked: ancestor walks start at its parent.
    virtual std::int32_t startPid() const = 0;
    // The parent of a process, or -1 when it cannot be read.
    virtual std::int32_t parentPid(std::int32_t pid) const = 0;
    // The raw bytes of the path of the program a process runs (not checked as UTF-8), or
    // absent. A program whose file was deleted keeps its old path.
    virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
    // The raw argument words of a process (program name first) found in the first maxBytes
    // bytes of its argument list (a word cut by the bound is left out), or absent when none is
    // known.
    virtual std::optional<std::vector<std::string>> arguments(std::int32_t pid,
                                                              std::size_t maxBytes) const = 0;
    // The same within maxArgumentBytes, more than the system lets a program be given.
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const {
        return arguments(pid, maxArgumentBytes);
    }
    static constexpr std::size_t maxArgumentBytes = 8 * 1024 * 1024;
    // The inode numbers of the TCP sockets (IPv4 and IPv6) among the first maxDescriptors open
    // descriptors that the system lists for a process, and how many descriptors were looked at.
    // A socket whose protocol the system does not tell counts as a TCP socket. None when there
    // are none or the descriptors cannot be read (the process is gone, or another user's): whole
    // then, as there is nothing to see.
    struct DescriptorSockets {
        std::vector<std::uint64_t> inodes;
        std::size_t descriptorsRead = 0;
        // Every descriptor was looked at: false when maxDescriptors stopped the read first.
        bool whole = true;
    };
    virtual DescriptorSockets tcpSocketInodes(std::int32_t pid,
                                              std::size_t maxDescriptors) const = 0;
    // The id of the control group (of the unified hierarchy) the process is in, with which the
    // system tags every socket the process makes; absent when it cannot be told (no unified
    // hierarchy mounted here, a group outside this one's view, a process gone).
    virtual std::optional<std::uint64_t> cgroupId(std::int32_t pid) const = 0;
    // Every running process id, in ascending order.
    virtual std::vector<std::int32_t> listPids() const = 0;
    // CPU seconds (user + system) the process itself has used so far, or absent.
    virtual std::optional<double> cpuSeconds(std::int32_t pid) const = 0;
    // When the process started, in clock ticks since boot, or absent. It stays the same while
    // the process runs, so a later process given the same pid shows another value.
    virtual std::optional<std::uint64_t> startTime(std::int32_t pid) const = 0;
    // Whether the process exists (also when it belongs to another user).
    virtual bool isAlive(std::int32_t pid) const = 0;
    // When the system booted, in seconds since 2001-01-01 00:00:00 UTC, or absent.
    virtual std::optional<double> bootTime() const = 0;
};

// The table of the running system as seen by this process (/proc, the calling process as start).
const ProcessTable& systemProcessTable();

}  // namespace velantrix
