#pragma once

#include <cstdint>

namespace velantrix {

// Conversions of seconds and minutes to whole numbers for display. A value that is not finite,
// or beyond the range of a signed 64-bit integer, saturates instead of overflowing: +inf and
// values above the range give the largest integer, -inf and values below it the smallest, and
// NaN gives 0.
namespace wholeNumbers {

// Toward zero.
std::int64_t truncated(double value);
// To the nearest whole number, halves away from zero.
std::int64_t rounded(double value);

}  // namespace wholeNumbers
}  // namespace velantrix
