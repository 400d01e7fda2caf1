#include "bench/system/Samples.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velantrix::bench {

double Samples::percentile(double fraction) const {
    if (values_.empty())
        return 0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest value with at least the fraction of the samples at or below it.
    const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
    const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

double nowMilliseconds() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since).count();
}

double millisecondsSince(double startMilliseconds) {
    return nowMilliseconds() - startMilliseconds;
}

}  // namespace velantrix::bench
