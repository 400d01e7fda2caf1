/*
 * Resolves user folders from the environment first, falling back to the password database and
 * finally to the root folder when neither gives a home.
 */
#include "platform/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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
    // A relative or empty value is ignored, so with HOME at /home/a the result is
    // /home/a/.local/share.
    if (auto xdg = environmentVariable("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return *xdg;
    return homeDirectory() + "/.local/share";
}

}  // namespace velantrix
