#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix {

// The folders of a PATH value, in order: empty pieces dropped, duplicates kept.
std::vector<std::string> searchPathFolders(std::string_view searchPath);

// The first executable regular file of that name in the folders of searchPath, or absent.
std::optional<std::string> findProgramOnPath(std::string_view name, std::string_view searchPath);

// The same in the absolute folders of this process's PATH ("/usr/local/bin:/usr/bin:/bin" when
// it is unset).
std::optional<std::string> findProgram(std::string_view name);

// Finds a program by name; findProgram in production, a table in tests.
using ProgramFinder = std::function<std::optional<std::string>(std::string_view name)>;

}  // namespace velantrix
