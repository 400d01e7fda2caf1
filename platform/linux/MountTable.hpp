#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix {

// One mount of a process's mount table: where it is mounted, the options of that mount itself
// ("rw", "nosuid", ...; not those of its file system), the folder of its file system it shows
// ("/" for the whole of it) and the type of that file system ("ext4", "cgroup2", ...).
struct MountEntry {
    std::string mountPoint;
    std::vector<std::string> options;
    std::string root;
    std::string fileSystemType;

    bool has(std::string_view option) const;
};

// A process's mount table as the kernel writes it (/proc/<pid>/mountinfo), in mount order.
class MountTable {
  public:
    // Far more than the table of any real system holds.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    // Absent when the file cannot be read or holds more than kMaxBytes.
    static std::optional<MountTable> read(const std::string& path);
    // Lines that do not have the kernel's form are left out.
    static MountTable parse(std::string_view text);

    // The mount that holds the file at path (absolute and without links, as the kernel names
    // files): of the mounts on path or on a folder above it, the deepest, and of several on one
    // point the one mounted last (it covers the others). Null when none is.
    const MountEntry* holding(std::string_view path) const;

    const std::vector<MountEntry>& entries() const { return entries_; }

  private:
    std::vector<MountEntry> entries_;
};

}  // namespace velantrix
