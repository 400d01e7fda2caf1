#include "cli/WholeNumbers.hpp"

#include <cmath>
#include <limits>

namespace velantrix::wholeNumbers {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

std::int64_t saturate(double whole) {
    if (std::isnan(whole))
        return 0;
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double upper = 9223372036854775808.0;
    if (whole >= upper)
        return Limits::max();
    if (whole < -upper)
        return Limits::min();
    return static_cast<std::int64_t>(whole);
}

}  // namespace

std::int64_t truncated(double value) {
    return saturate(std::trunc(value));
}

std::int64_t rounded(double value) {
    // What std::round gives, without calling it: the call would make the tool load the math
    // library at every start, hooks included. value - trunc(value) is exact.
    double whole = std::trunc(value);
    if (std::fabs(value - whole) >= 0.5)
        whole += std::copysign(1.0, value);
    return saturate(whole);
}

}  // namespace velantrix::wholeNumbers
