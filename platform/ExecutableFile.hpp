#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velantrix {

// A file's identity as the file status gives it: where it lives, which inode, how large and
// when it was last modified. Two signatures are equal when all five fields are.
struct FileSignature {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;

    bool operator==(const FileSignature&) const = default;
};

// The signature of the file at path, following symbolic links; absent when its status cannot be
// read.
std::optional<FileSignature> fileSignature(const std::string& path);

// The path of the running program's executable from <procRoot>/self/exe, with the kernel's
// " (deleted)" mark removed; absent when it cannot be read.
std::optional<std::string> runningExecutablePath(const std::string& procRoot = "/proc");

// The absolute path with every symbolic link and "."/".." resolved; absent when that fails (for
// example because the file does not exist).
std::optional<std::string> canonicalPath(const std::string& path);

}  // namespace velantrix
