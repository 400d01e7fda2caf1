/*
 * Admits a kind when none of it was admitted before or the interval has passed; only an admitted
 * call records its time.
 */
#include "platform/IntervalLog.hpp"

namespace velantrix {

bool IntervalLog::admit(std::string_view kind, double now) {
    const auto last = lastAdmitted_.find(kind);
    if (last != lastAdmitted_.end() && now - last->second < interval_)
        return false;
    if (last != lastAdmitted_.end())
        last->second = now;
    else
        lastAdmitted_.emplace(std::string(kind), now);
    return true;
}

}  // namespace velantrix
