/*
 * Builds a fake /proc inside a TempDir: add writes a process's stat, exe link and cmdline, remove
 * deletes its folder, and the other writers place raw stat text, a boot time, descriptor links or
 * bare entries. Every path lies below root_, the tree's "proc" folder, which callers are given
 * through root() in place of /proc.
 */
#include "tests/support/ProcFixture.hpp"

#include <filesystem>

namespace velantrix::testing {

ProcFixture::ProcFixture() : root_((dir_.path() / "proc").string()) {
    std::filesystem::create_directories(root_);
}

void ProcFixture::add(const Process& process) {
    const std::string pid = std::to_string(process.pid);
    const auto folder = std::filesystem::path(root_) / pid;
    std::filesystem::create_directories(folder);
    // Fields follow the /proc/<pid>/stat order: parent is the 4th, userTicks and systemTicks the
    // 14th and 15th, startTicks the 22nd, and process group and session repeat the pid. Pid 42,
    // comm "proc" and parent 1 give "42 (proc) S 1 42 42 0 -1 ...".
    writeStat(process.pid,
              pid + " (" + process.comm + ") S " + std::to_string(process.parent) + " " + pid +
                  " " + pid + " 0 -1 4194560 100 0 0 0 " + std::to_string(process.userTicks) + " " +
                  std::to_string(process.systemTicks) + " 0 0 20 0 1 0 " +
                  std::to_string(process.startTicks) + " 1000000 200 18446744073709551615\n");
    std::error_code ignored;
    // create_symlink fails when the name exists, so a second add for the same pid drops the old
    // link first; a missing link is no error.
    std::filesystem::remove(folder / "exe", ignored);
    if (process.exe)
        std::filesystem::create_symlink(*process.exe, folder / "exe");
    std::string cmdline;
    // Each argument ends in a NUL: {"sh", "-c"} becomes "sh\0-c\0".
    for (const auto& word : process.arguments) {
        cmdline += word;
        cmdline.push_back('\0');
    }
    dir_.write("proc/" + pid + "/cmdline", cmdline);
}

void ProcFixture::remove(std::int32_t pid) {
    std::filesystem::remove_all(std::filesystem::path(root_) / std::to_string(pid));
}

void ProcFixture::writeStat(std::int32_t pid, const std::string& content) {
    dir_.write("proc/" + std::to_string(pid) + "/stat", content);
}

void ProcFixture::setBootTime(const std::string& seconds) {
    dir_.write("proc/stat", "cpu  1 2 3 4 5 6 7 0 0 0\nintr 1 2\nctxt 42\nbtime " + seconds +
                                "\nprocesses 100\n");
}

void ProcFixture::addDescriptor(std::int32_t pid, int fd, const std::string& target) {
    const auto folder = std::filesystem::path(root_) / std::to_string(pid) / "fd";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(target, folder / std::to_string(fd));
}

void ProcFixture::addEntry(const std::string& relative) {
    if (relative.ends_with("/"))
        std::filesystem::create_directories(std::filesystem::path(root_) / relative);
    else
        dir_.write("proc/" + relative, "");
}

}  // namespace velantrix::testing
