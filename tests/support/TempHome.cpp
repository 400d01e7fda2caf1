/*
 * Lays out a fake user's world inside one TempDir: the home under "home" and, beside it, the PATH
 * folder, an extra program folder, the process's own home and a Cursor install path. host and
 * context hand these locations to the hook code. Tests seed the home with write, makeFolder and
 * reset, add programs, and compare snapshots taken before and after a hook action.
 */
#include "tests/support/TempHome.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace velantrix::testing {

// These four folders exist from the start; opt/cursor is named by host but made only by
// addCursorInstallFolder, so each test chooses whether it exists.
TempHome::TempHome() : root_(dir_.str()), home_(dir_.str() + "/home") {
    fs::create_directories(home_);
    fs::create_directories(root_ + "/path-bin");
    fs::create_directories(root_ + "/extra-bin");
    fs::create_directories(root_ + "/process-home/.local/bin");
}

HookHost TempHome::host() const {
    HookHost host;
    host.searchPath = root_ + "/path-bin";
    host.processHome = root_ + "/process-home";
    host.extraProgramFolders = {root_ + "/extra-bin"};
    host.cursorInstallFolders = {root_ + "/opt/cursor"};
    return host;
}

HookContext TempHome::context(const std::string& cliPath) const {
    return HookContext{cliPath, home_, host()};
}

std::string TempHome::write(const std::string& relative, const std::string& content) const {
    const fs::path full = fs::path(home_) / relative;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full.string();
}

std::optional<std::string> TempHome::read(const std::string& relative) const {
    return readFile(fs::path(home_) / relative);
}

void TempHome::makeFolder(const std::string& relative) const {
    fs::create_directories(fs::path(home_) / relative);
}

void TempHome::addProgram(const std::string& name, bool onPath) const {
    const std::string file = root_ + (onPath ? "/path-bin/" : "/extra-bin/") + name;
    // The script only exits 0; owner_all replaces the permission bits with 0700 so it can be run.
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    fs::permissions(file, fs::perms::owner_all);
}

void TempHome::addCursorInstallFolder() const {
    fs::create_directories(root_ + "/opt/cursor");
}

TempHome::Snapshot TempHome::snapshot() const {
    Snapshot out;
    for (auto it = fs::recursive_directory_iterator(home_);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), home_).string();
        // symlink_status describes the entry itself, so a link is recorded with its target rather
        // than followed.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[relative] = "<link> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[relative] = "<dir>";
        } else if (!fs::is_regular_file(status)) {
            out[relative] = fs::is_fifo(status) ? "<pipe>" : "<special>";
        } else {
            // A file beyond 1 MiB is one a test made to be refused unread: its size says enough.
            constexpr std::uintmax_t kReadUpTo = 1024 * 1024;
            const auto size = fs::file_size(it->path());
            // A 2 MiB file shows as "<2097152 bytes>"; a file of at most 1 MiB shows its bytes, or
            // "<unreadable>" when it cannot be opened.
            std::string entry = size > kReadUpTo ? "<" + std::to_string(size) + " bytes>"
                                                 : readFile(it->path()).value_or("<unreadable>");
            const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
            // Only regular files get a mode suffix, printed in octal: a file with mode 0600 gets "
            // <mode 600>".
            if (mode != 0644) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, " <mode %o>", mode);
                entry += buffer;
            }
            out[relative] = entry;
        }
    }
    return out;
}

void TempHome::reset(const std::map<std::string, std::string>& files) const {
    // The whole home is cleared first so no earlier entry survives; a key ending in "/" becomes a
    // folder and its content is ignored.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& [relative, content] : files) {
        if (!relative.empty() && relative.back() == '/')
            makeFolder(relative);
        else
            write(relative, content);
    }
}

}  // namespace velantrix::testing
