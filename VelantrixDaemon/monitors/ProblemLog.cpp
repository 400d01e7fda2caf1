#include "VelantrixDaemon/monitors/ProblemLog.hpp"

namespace velantrix {

void ProblemLog::note(const std::string& problem) {
    // Held while logging, so that of two reads noting one problem together only one logs it.
    std::lock_guard lock(mutex_);
    if (!problem.empty() && problem != last_)
        log_.error(problem);
    last_ = problem;
}

}  // namespace velantrix
