#include "shared/model/VelantrixConstants.hpp"

#include "platform/Paths.hpp"

namespace velantrix {

const std::string& VelantrixConstants::userCLIPath() {
    static const std::string path = homeDirectory() + "/.local/bin/velantrix";
    return path;
}

std::string VelantrixConstants::appSupportDirectory() {
    const std::string directory = userDataDirectory() + "/" + std::string(appSupportFolderName);
    createDirectories(directory);
    return directory;
}

std::string VelantrixConstants::cliSocketURL() {
    return supportFile(cliSocketFileName);
}

std::string VelantrixConstants::supportFile(std::string_view name) {
    return appSupportDirectory() + "/" + std::string(name);
}

}  // namespace velantrix
