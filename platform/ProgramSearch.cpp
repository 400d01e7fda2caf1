/*
 * Finds a program by bare name in a colon-separated search path. searchPathFolders splits the
 * path, and findProgramOnPath takes the first folder holding an executable file of that name.
 * findProgram builds the search path from PATH, or a fixed default when PATH is unset, leaving out
 * relative folders.
 */
#include "platform/ProgramSearch.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"

namespace velantrix {

std::vector<std::string> searchPathFolders(std::string_view searchPath) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    // The <= lets an entry after the last colon be reached. Empty entries are skipped:
    // "/bin::/usr/bin:" gives "/bin" and "/usr/bin", and an empty text gives nothing.
    while (start <= searchPath.size()) {
        const auto colon = searchPath.find(':', start);
        const auto end = colon == std::string_view::npos ? searchPath.size() : colon;
        if (end > start)
            folders.emplace_back(searchPath.substr(start, end - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    return folders;
}

std::optional<std::string> findProgramOnPath(std::string_view name, std::string_view searchPath) {
    // A name holding a slash is a path, not something to search for, and an empty name finds
    // nothing.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    for (const auto& folder : searchPathFolders(searchPath)) {
        std::string candidate = folder + "/" + std::string(name);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> findProgram(std::string_view name) {
    const auto searchPath = environmentVariable("PATH");
    // Absolute folders only: a relative one would name another program in every working folder.
    std::string absolute;
    // With PATH "/usr/bin:bin:/bin" the search uses "/usr/bin:/bin". A PATH that is set but empty
    // finds nothing, since the default applies only when PATH is unset.
    for (const auto& folder :
         searchPathFolders(searchPath ? *searchPath : "/usr/local/bin:/usr/bin:/bin"))
        if (folder.starts_with('/'))
            absolute += (absolute.empty() ? "" : ":") + folder;
    return findProgramOnPath(name, absolute);
}

}  // namespace velantrix
