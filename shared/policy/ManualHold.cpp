#include "shared/policy/ManualHold.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "shared/model/Text.hpp"
#include "shared/model/Uuid.hpp"

namespace velantrix {

std::string ManualHold::makeKey() {
    return std::string(keyPrefix) + randomShortID();
}

std::string ManualHold::randomShortID() {
    std::string digits;
    for (const char c : Uuid::random().string()) {
        if (c == '-')
            continue;
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (digits.size() == 8)
            break;
    }
    return digits;
}

bool ManualHold::isManualKey(std::string_view key) {
    return key.starts_with(keyPrefix);
}

double ManualHold::ceilingSeconds(double maxHours) {
    const double seconds = maxHours * 3600.0;
    if (std::isnan(seconds))
        return 1.0;
    return seconds < 1.0 ? 1.0 : seconds;
}

double ManualHold::clampedDuration(std::optional<double> requested, double maxHours) {
    const double ceiling = ceilingSeconds(maxHours);
    double wanted = requested && !std::isnan(*requested) ? *requested : defaultDurationSeconds;
    if (wanted <= 1.0)
        wanted = 1.0;
    return ceiling < wanted ? ceiling : wanted;
}

std::optional<double> ManualHold::clampedExpiry(std::optional<double> expiresAt, double now,
                                                double maxHours) {
    if (!expiresAt)
        return std::nullopt;
    const double ceiling = now + ceilingSeconds(maxHours);
    if (std::isnan(*expiresAt))
        return ceiling;
    return ceiling < *expiresAt ? ceiling : *expiresAt;
}

std::string ManualHold::qualifiedKey(std::string_view tool, std::string_view key) {
    if (key.starts_with(keyPrefix))
        return std::string(key);
    if (key.size() > tool.size() && key.starts_with(tool) && key[tool.size()] == ':')
        return std::string(key);
    if (tool == unknownTool && key.find(':') != std::string_view::npos)
        return std::string(key);
    std::string qualified(tool);
    qualified += ':';
    qualified += key;
    return qualified;
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// For a well-formed decimal text out of the double range: whether it is too large (rather than
// too small). Compares the position of its first significant digit, in powers of ten, with 0.
bool overflows(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    const auto exponentAt = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponentAt);
    long long magnitude = 0;
    const auto point = mantissa.find('.');
    const std::string_view integer = mantissa.substr(0, point);
    const auto firstSignificant = integer.find_first_not_of('0');
    if (firstSignificant != std::string_view::npos) {
        magnitude = static_cast<long long>(integer.size() - firstSignificant) - 1;
    } else {
        const std::string_view fraction =
            point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
        magnitude = -static_cast<long long>(fraction.find_first_not_of('0')) - 1;
    }
    if (exponentAt != std::string_view::npos) {
        std::string_view exponent = text.substr(exponentAt + 1);
        const bool negativeExponent = !exponent.empty() && exponent.front() == '-';
        if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
            exponent.remove_prefix(1);
        long long value = 0;
        for (const char c : exponent)
            value = std::min(value * 10 + (c - '0'), 1000000000LL);
        magnitude += negativeExponent ? -value : value;
    }
    return magnitude > 0;
}

// Reads a decimal number in full: an optional sign, digits with at most one decimal point (at
// least one digit), and an optional exponent. Nothing else: no white space, no hexadecimal
// forms, no "inf" or "nan".
std::optional<double> readDecimal(std::string_view text, bool allowSignAndExponent) {
    std::size_t i = 0;
    if (allowSignAndExponent && i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (allowSignAndExponent && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    const bool negative = text.front() == '-';
    // strtod rather than the floating-point std::from_chars, which asks the math library for the
    // rounding mode and so made the tool load that library at every start, hooks included. On
    // the plain decimal checked above both give the nearest double (the programs never change
    // their locale, so the point is "."); a result out of range is one strtod makes zero or
    // infinite, where a subnormal one comes with ERANGE too.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    if (errno == ERANGE && (value == 0 || std::isinf(value)))
        return overflows(text) ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
    return value;
}

std::optional<double> unitSeconds(char unit) {
    switch (unit) {
        case 's':
            return 1.0;
        case 'm':
            return 60.0;
        case 'h':
            return 3600.0;
        case 'd':
            return 86400.0;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<double> DurationParser::parse(std::string_view input) {
    std::string text = text::trimWhitespace(input);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (text.empty())
        return std::nullopt;

    if (const auto whole = readDecimal(text, true)) {
        if (!std::isfinite(*whole) || *whole < 0)
            return std::nullopt;
        return *whole == 0 ? 0.0 : *whole;
    }

    std::string pending;
    double sum = 0;
    bool anySegment = false;
    for (const char c : text) {
        if (isDigit(c) || c == '.') {
            pending += c;
            continue;
        }
        // Any other character, including every non-ASCII byte, must be a unit after a number.
        const auto unit = unitSeconds(c);
        if (!unit || pending.empty())
            return std::nullopt;
        const auto number = readDecimal(pending, false);
        if (!number)
            return std::nullopt;
        sum += *number * *unit;
        pending.clear();
        anySegment = true;
    }
    if (!anySegment || !pending.empty() || !std::isfinite(sum))
        return std::nullopt;
    return sum;
}

}  // namespace velantrix
