#pragma once

#include <map>
#include <optional>
#include <string>

#include "shared/hooks/HookTypes.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {

// A temporary home folder for the hook installer, with a host of its own: PATH, the extra
// program folders, the process's home and Cursor's install folder all lie inside the temporary
// folder, next to (not inside) the home, so a snapshot of the home shows only the agents' files.
class TempHome {
  public:
    // Relative path -> what is there: the file's bytes, "<dir>" for a folder, "<link> target"
    // for a symbolic link. Permission bits other than 0644 (files) are appended as " <mode 755>".
    using Snapshot = std::map<std::string, std::string>;

    TempHome();

    const std::string& home() const { return home_; }
    std::string path(const std::string& relative) const { return home_ + "/" + relative; }
    HookHost host() const;
    HookContext context(const std::string& cliPath = "/usr/local/bin/velantrix") const;

    // Writes a file below the home, creating folders.
    std::string write(const std::string& relative, const std::string& content) const;
    std::optional<std::string> read(const std::string& relative) const;
    void makeFolder(const std::string& relative) const;
    // An executable of that name in the PATH folder (`onPath`) or in the first extra folder.
    void addProgram(const std::string& name, bool onPath = true) const;
    // Cursor's install folder (as /opt/cursor is on a real system).
    void addCursorInstallFolder() const;

    // Every entry below the home: a folder or a link as such, a pipe or device by its kind, a
    // file by its content (beyond 1 MiB, by its size) and its mode when not 0644.
    Snapshot snapshot() const;
    // Files given as relative path -> content replace the home's content; a path ending in "/"
    // is a folder.
    void reset(const std::map<std::string, std::string>& files) const;

    const std::string& root() const { return root_; }

  private:
    TempDir dir_;
    std::string root_;
    std::string home_;
};

}  // namespace velantrix::testing
