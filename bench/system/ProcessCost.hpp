#pragma once

#include <cstdint>
#include <optional>

namespace velantrix::bench {

// What a running process costs the machine, read from its /proc entry.
struct ProcessCost {
    // Resident size (VmRSS) in KiB; absent when the process is gone.
    static std::optional<std::uint64_t> residentKiB(std::int32_t pid);
    // Voluntary and involuntary context switches summed over all its threads.
    static std::uint64_t contextSwitches(std::int32_t pid);
    static std::uint64_t threadCount(std::int32_t pid);
};

}  // namespace velantrix::bench
