#pragma once

#include <mutex>
#include <string>

#include "platform/Logger.hpp"

namespace velantrix {

// Logs a sensor's reading problem once: a problem is logged at error level when it differs from
// the one noted before it, so a broken file polled every minute gives one line, not one a minute.
// Noting no problem (an empty text) ends the run, so the same problem coming back is logged again.
// Safe to call from any thread: a sensor's reads note their problems where they run, and two of
// them may run at once (one stalled, one behind it).
class ProblemLog {
  public:
    explicit ProblemLog(const Logger& log) : log_(log) {}
    void note(const std::string& problem);

  private:
    const Logger& log_;
    std::mutex mutex_;
    std::string last_;  // guarded by mutex_
};

}  // namespace velantrix
