/*
 * Records the executable's file signature when constructed and later compares the file's current
 * signature with it. A missing path or a signature that cannot be read makes isStale false.
 */
#include "shared/model/ExecutableStaleness.hpp"

#include <utility>

namespace velantrix {

ExecutableStaleness::ExecutableStaleness() : ExecutableStaleness(currentExecutablePath()) {}

ExecutableStaleness::ExecutableStaleness(std::optional<std::string> path) : path_(std::move(path)) {
    if (path_)
        launchSignature_ = fileSignature(*path_);
}

std::optional<std::string> ExecutableStaleness::currentExecutablePath() {
    const auto path = runningExecutablePath();
    if (!path)
        return std::nullopt;
    // The resolved path is kept, so later changes to a symbolic link do not change which file is
    // compared.
    if (auto resolved = canonicalPath(*path))
        return resolved;
    return path;
}

bool ExecutableStaleness::isStale() const {
    if (!path_ || !launchSignature_)
        return false;
    const auto now = fileSignature(*path_);
    if (!now)
        return false;
    return *now != *launchSignature_;
}

}  // namespace velantrix
