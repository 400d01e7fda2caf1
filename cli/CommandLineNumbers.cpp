/*
 * Parses numeric options strictly: parseDouble through strtod on a copy, and parseInt32 through
 * from_chars. Each rejects any text that is not entirely the number.
 */
#include "cli/CommandLineNumbers.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace velantrix::commandLineNumbers {

std::optional<double> parseDouble(std::string_view text) {
    // Leading white space is refused because strtod would skip it silently; an empty text would
    // parse nothing.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    // The tool never changes its locale, so the decimal point is ".".
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars does not accept a '+', so one is skipped by hand. "+-5" is then refused, because
    // from_chars would read the '-' as the sign.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-')
            return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // begin == end rejects "" and a lone "+"; a value out of range, such as "2147483648", fails
    // through the error code.
    if (begin == end || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

}  // namespace velantrix::commandLineNumbers
