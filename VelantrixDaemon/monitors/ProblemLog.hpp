#pragma once

#include <string>

#include "platform/Logger.hpp"

namespace velantrix {

// Logs a sensor's reading problem once: a problem is logged at error level when it differs from
// the one noted before it, so a broken file polled every minute gives one line, not one a minute.
// Noting no problem (an empty text) ends the run, so the same problem coming back is logged again.
class ProblemLog {
  public:
    explicit ProblemLog(const Logger& log) : log_(log) {}
    void note(const std::string& problem);

  private:
    const Logger& log_;
    std::string last_;
};

}  // namespace velantrix
