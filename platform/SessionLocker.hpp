#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velantrix {

// What locking the user's own sessions came to: the sessions locked, or why none was.
struct SessionLockOutcome {
    std::vector<std::string> locked;
    std::string failure;  // empty when something was locked
};

// Locks the user's own graphical login sessions through the login manager, wherever the caller
// runs (a service of the user has no session of its own).
class SessionLocker {
  public:
    using Done = std::function<void(const SessionLockOutcome& outcome)>;

    virtual ~SessionLocker() = default;
    // Asks for the lock and hands done the outcome once, later, possibly on a thread of its own;
    // the caller never waits for the login manager.
    virtual void lockOwnSessions(Done done) = 0;
};

}  // namespace velantrix
