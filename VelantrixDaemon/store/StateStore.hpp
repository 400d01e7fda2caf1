#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/model/Assertion.hpp"
#include "shared/model/PersistedDaemonState.hpp"

namespace velantrix {

// Reads and writes state.json: the assertions held and the paused flag. Keeps no copy and
// reports no failure: an unreadable file loads as nothing, a failed write keeps the old file.
class StateStore {
  public:
    explicit StateStore(std::string path) : path_(std::move(path)) {}

    // The stored state (the current form, or the older bare list read as not paused), or absent
    // when the file is missing, unreadable or holds neither form.
    std::optional<PersistedDaemonState> load() const;
    // Replaces the file atomically (a temporary file beside it, then a rename): a reader sees
    // the old state or the new one, never a mix, and a failed write leaves the old file.
    void save(const std::vector<Assertion>& assertions, bool paused) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace velantrix
