#pragma once

#include <cstdint>
#include <optional>

namespace velantrix::bench {

// What a process holds in memory, in KiB.
struct MemoryUse {
    // Every page mapped and present (VmRSS), the shared libraries' included.
    std::uint64_t resident = 0;
    // Its anonymous pages' proportional share (Pss_Anon): heap, stacks and the libraries' data it
    // wrote, which only swapping could take from it.
    std::uint64_t privateAnonymous = 0;
    // The pages of its own executable file that are present (its code and read-only data).
    std::uint64_t ownText = 0;
};

// What a running process costs the machine, read from its /proc entry.
struct ProcessCost {
    // Absent when the process is gone.
    static std::optional<MemoryUse> memory(std::int32_t pid);
    // Voluntary and involuntary context switches summed over all its threads.
    static std::uint64_t contextSwitches(std::int32_t pid);
    static std::uint64_t threadCount(std::int32_t pid);
};

}  // namespace velantrix::bench
