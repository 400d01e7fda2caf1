#include "VelantrixDaemon/store/StateStore.hpp"

#include <exception>

#include "platform/FileSystem.hpp"

namespace velantrix {

std::optional<PersistedDaemonState> StateStore::load() const {
    const auto bytes = readWholeFile(path_);
    if (!bytes)
        return std::nullopt;
    return PersistedDaemonState::decode(*bytes);
}

void StateStore::save(const std::vector<Assertion>& assertions, bool paused) const {
    std::string bytes;
    try {
        bytes = PersistedDaemonState{assertions, paused}.encode();
    } catch (const std::exception&) {
        return;
    }
    try {
        writeFileAtomically(path_, bytes);
    } catch (const std::exception&) {
        // The previous file stays; the next change writes again.
    }
}

}  // namespace velantrix
