#include "VelantrixDaemon/monitors/ProblemLog.hpp"

namespace velantrix {

void ProblemLog::note(const std::string& problem) {
    if (!problem.empty() && problem != last_)
        log_.error(problem);
    last_ = problem;
}

}  // namespace velantrix
