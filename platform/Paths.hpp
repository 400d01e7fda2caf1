#pragma once

#include <optional>
#include <string>

namespace velantrix {

// The user's home folder: $HOME when set and not empty, else the password database's entry.
std::string homeDirectory();

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string userDataDirectory();

// Reads an environment variable; absent when unset.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace velantrix
