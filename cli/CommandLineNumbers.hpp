#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velantrix {

// Numbers typed on the command line. The whole text must be the number: no white space before
// or after, nothing trailing.
namespace commandLineNumbers {

// A decimal or hexadecimal floating-point number, "inf", "infinity" or "nan" (any case), with
// an optional sign. Too large a magnitude gives an infinity. Absent when the text is not one.
std::optional<double> parseDouble(std::string_view text);
// A decimal signed 32-bit integer with an optional "+" or "-"; absent outside the range.
std::optional<std::int32_t> parseInt32(std::string_view text);

}  // namespace commandLineNumbers
}  // namespace velantrix
