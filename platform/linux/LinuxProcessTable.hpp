#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ProcessTable.hpp"

namespace velantrix {

// The process table read from a /proc tree: <root>/<pid>/stat, exe, cmdline, fd and cgroup,
// <root>/stat.
// The root, the start process and the liveness test are parameters so tests can point the
// table at a fixture tree or at a chain of real child processes.
class LinuxProcessTable final : public ProcessTable {
  public:
    using LivenessProbe = std::function<bool(std::int32_t)>;

    // Defaults: "/proc", the calling process (also after a fork), and kill(pid, 0) with EPERM
    // counting as alive.
    LinuxProcessTable();
    LinuxProcessTable(std::string root, std::int32_t startPid, LivenessProbe isAlive);

    std::int32_t startPid() const override;
    std::int32_t parentPid(std::int32_t pid) const override;
    std::optional<std::string> executablePath(std::int32_t pid) const override;
    using ProcessTable::arguments;
    std::optional<std::vector<std::string>> arguments(std::int32_t pid,
                                                      std::size_t maxBytes) const override;
    DescriptorSockets tcpSocketInodes(std::int32_t pid, std::size_t maxDescriptors) const override;
    std::optional<std::uint64_t> cgroupId(std::int32_t pid) const override;
    std::vector<std::int32_t> listPids() const override;
    std::optional<double> cpuSeconds(std::int32_t pid) const override;
    std::optional<std::uint64_t> startTime(std::int32_t pid) const override;
    bool isAlive(std::int32_t pid) const override;
    std::optional<double> bootTime() const override;

    // kill(pid, 0) succeeds, or fails only because the process belongs to someone else.
    static bool signalProbe(std::int32_t pid);
    // The calling process's id.
    static std::int32_t currentPid();
    // The unit of the CPU times in stat files, per second.
    static long clockTicksPerSecond();

  private:
    std::string root_;
    std::optional<std::int32_t> startPid_;  // absent: whichever process calls
    LivenessProbe isAlive_;
    // Where the unified hierarchy of control groups is mounted whole, as <root>/self/mountinfo
    // says, looked for at the first question about a group.
    mutable std::once_flag cgroupMountFound_;
    mutable std::optional<std::string> cgroupMount_;
};

}  // namespace velantrix
