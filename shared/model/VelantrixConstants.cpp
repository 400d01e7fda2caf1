/*
 * Builds the per-user paths from the home and data directories. appSupportDirectory() calls
 * openSupportFolder() on every call, and supportFile() goes through it, so asking for any file
 * path also opens the folder first.
 */
#include "shared/model/VelantrixConstants.hpp"

#include "platform/Paths.hpp"

namespace velantrix {

const std::string& VelantrixConstants::userCLIPath() {
    static const std::string path = homeDirectory() + "/.local/bin/velantrix";
    return path;
}

std::string VelantrixConstants::appSupportDirectory() {
    try {
        return openSupportFolder().path();
    } catch (const FolderRefused& refused) {
        // Whoever uses the folder opens it and learns what is wrong.
        return refused.path();
    }
}

PrivateFolder VelantrixConstants::openSupportFolder() {
    return PrivateFolder::open(userDataDirectory() + "/" + std::string(appSupportFolderName));
}

std::string VelantrixConstants::supportFile(std::string_view name) {
    return appSupportDirectory() + "/" + std::string(name);
}

}  // namespace velantrix
