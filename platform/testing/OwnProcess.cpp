/*
 * Reads facts about the calling process, and about another process by pid, through system calls
 * and /proc. Thread and socket counts share one helper that walks a /proc/<pid> folder and counts
 * the entries a predicate accepts, so both give 0 when that folder cannot be opened.
 */
#include "platform/testing/OwnProcess.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace velantrix::testing {

std::int32_t ownPid() {
    return static_cast<std::int32_t>(::getpid());
}

std::uint32_t ownEffectiveUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

bool isCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // fcntl gives -1 for a descriptor that is not open, so the sign check keeps that case false
    // instead of testing bits of -1.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string mappedSharedLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            return line.substr(slash);
    }
    return {};
}

namespace {

// The entries of a folder of /proc/<pid>, each handed to count; how many it counted.
template <typename Count>
std::size_t countEntries(std::int32_t pid, const char* folder, Count count) {
    std::error_code error;
    std::size_t counted = 0;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/" + folder,
                                                error);
    // An error while opening or advancing ends the walk, so a process that exits midway yields
    // only the entries counted so far.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error))
        if (count(*entries))
            ++counted;
    return counted;
}

}  // namespace

std::size_t threadCount(std::int32_t pid) {
    return countEntries(pid, "task", [](const auto&) { return true; });
}

std::size_t socketCount(std::int32_t pid) {
    return countEntries(pid, "fd", [](const std::filesystem::directory_entry& entry) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // rfind from position 0 is a prefix test: socket descriptors link to targets that begin
        // with socket:.
        return !error && target.native().rfind("socket:", 0) == 0;
    });
}

}  // namespace velantrix::testing
