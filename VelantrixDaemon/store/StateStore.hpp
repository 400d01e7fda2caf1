#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/PrivateFolder.hpp"
#include "shared/model/Assertion.hpp"
#include "shared/model/PersistedDaemonState.hpp"

namespace velantrix {

// Reads and writes state.json in the support folder: the assertions held and the paused flag.
// Reports no failure: an unreadable file (a link, a pipe, anything but a regular file included)
// loads as nothing, a failed write keeps the old file (and is logged once while the failures
// last). The file is the user's alone (mode 0600).
//
// Saves are written at once, on the caller's thread, and not flushed to disk: the file outlives
// the daemon's process as soon as save() returns, which is what an answered request needs; what
// it holds after a power failure would be dropped at the next start anyway.
class StateStore {
  public:
    // The file of that name in the folder.
    StateStore(PrivateFolder folder, std::string name);
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // The stored state (the current form, or the older bare list read as not paused), or absent
    // when the file is missing, unreadable or holds neither form. A file that is there but gives
    // no state is kept for whoever wants to look at it until there is something to store: saves
    // of nothing held and not paused leave it as it is.
    std::optional<PersistedDaemonState> load();
    // Replaces the file atomically (a temporary file beside it, swapped in): a reader sees the
    // old state or the new one, never a mix, and a failed write leaves the old file. Only the
    // assertions that changed since the last save are encoded again.
    void save(const std::vector<Assertion>& assertions, bool paused);

    std::string path() const { return folder_.pathOf(name_); }

  private:
    struct Encoded {
        Assertion assertion;
        std::string bytes;
    };
    void write(const std::string& bytes);

    PrivateFolder folder_;
    std::string name_;
    // The last load found a file that gave no state, and nothing has been stored since.
    bool keepUnreadFile_ = false;
    // Each assertion of the last save, by key, with its encoding.
    std::unordered_map<std::string, Encoded> encoded_;
};

}  // namespace velantrix
