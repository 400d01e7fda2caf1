/*
 * Reads the system wall clock as seconds since 2001 and serves one shared instance.
 */
#include "platform/Clock.hpp"

#include <chrono>

namespace velantrix {

double SystemClock::now() const {
    using namespace std::chrono;
    const auto sinceEpoch = duration<double>(system_clock::now().time_since_epoch()).count();
    return sinceEpoch - kReferenceDateOffset;
}

const Clock& systemClock() {
    // A function-local static, made once on first call.
    static const SystemClock clock;
    return clock;
}

}  // namespace velantrix
