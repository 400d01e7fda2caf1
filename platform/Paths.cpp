#include "platform/Paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace velantrix {

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::string homeDirectory() {
    if (auto home = environmentVariable("HOME"); home && !home->empty())
        return *home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

std::string userDataDirectory() {
    if (auto xdg = environmentVariable("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return *xdg;
    return homeDirectory() + "/.local/share";
}

bool createDirectories(const std::string& path) {
    if (path.empty())
        return false;
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return true;  // the usual case: one look, no folder to make
    // One component at a time, so that every folder made here is private to the user (the
    // support folder holds the command socket); folders that exist already are left as they are.
    std::filesystem::path current;
    for (const auto& component : std::filesystem::path(path)) {
        current /= component;
        if (component.empty() || component == current.root_path())
            continue;
        if (mkdir(current.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        struct stat info {};
        if (stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace velantrix
