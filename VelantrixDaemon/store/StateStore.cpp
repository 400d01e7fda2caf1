#include "VelantrixDaemon/store/StateStore.hpp"

#include <exception>
#include <system_error>

#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Logger.hpp"

namespace velantrix {
namespace {

// A full or read-only folder fails every write in the same way: said once, until a write
// succeeds again.
ProblemLog& problems() {
    static const Logger log("morvane.velantrix.daemon", "Daemon");
    static ProblemLog problems(log);
    return problems;
}

}  // namespace

StateStore::StateStore(PrivateFolder folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

std::optional<PersistedDaemonState> StateStore::load() {
    const auto bytes = folder_.readFile(name_, kMaxFileBytes);
    auto state = bytes ? PersistedDaemonState::decode(*bytes) : std::nullopt;
    keepUnreadFile_ = !state && folder_.contains(name_);
    return state;
}

void StateStore::save(const std::vector<Assertion>& assertions, bool paused) {
    if (keepUnreadFile_) {
        // Nothing to store yet: the file that could not be read is no worse than an empty one.
        if (assertions.empty() && !paused)
            return;
        keepUnreadFile_ = false;
    }
    // An acquire or release changes one assertion: the others keep the bytes they had.
    std::unordered_map<std::string, Encoded> encoded;
    encoded.reserve(assertions.size());
    std::vector<std::string> parts;
    parts.reserve(assertions.size());
    try {
        for (const Assertion& assertion : assertions) {
            const auto known = encoded_.find(assertion.key);
            if (known != encoded_.end() && known->second.assertion == assertion)
                parts.push_back(known->second.bytes);
            else
                parts.push_back(PersistedDaemonState::encodeAssertion(assertion));
            encoded.try_emplace(assertion.key, Encoded{assertion, parts.back()});
        }
    } catch (const std::exception& error) {
        problems().note(std::string("Failed to encode the state file: ") + error.what());
        return;
    }
    const std::string bytes = PersistedDaemonState::encode(parts, paused);
    encoded_ = std::move(encoded);
    write(bytes);
}

void StateStore::write(const std::string& bytes) {
    try {
        folder_.writeFile(name_, bytes, false);
        problems().note("");
    } catch (const std::exception& error) {
        // The previous file stays; the next change writes again.
        problems().note("Failed to write the state file at " + path() + ": " + error.what());
    }
}

}  // namespace velantrix
