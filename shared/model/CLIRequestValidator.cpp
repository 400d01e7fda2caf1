/*
 * Checks the key, tool and process-name texts of a request against byte and character bounds,
 * shortens the reason and clamps the time-to-live. Each check returns the message of the first
 * bound broken, or absent when all pass. Byte bounds are tested before character counts, so an
 * oversized text is refused without being decoded.
 */
#include "shared/model/CLIRequestValidator.hpp"

#include <cmath>

#include "shared/model/Text.hpp"

namespace velantrix {
namespace {

// A text of at most `limit` bytes has at most `limit` characters; only longer ones are counted.
bool longerThan(std::string_view text, std::size_t limit) {
    // Counting runs only after the byte test passes. A 300-byte ASCII key counts 300 characters
    // and exceeds 256, while a 200-byte key is passed without counting.
    return text.size() > limit && text::graphemeCount(text) > limit;
}

std::string bytesMessage(std::string_view name, std::size_t limit) {
    return std::string(name) + " exceeds " + std::to_string(limit) + " bytes";
}

std::string charactersMessage(std::string_view name, std::size_t limit) {
    return std::string(name) + " exceeds " + std::to_string(limit) + " characters";
}

}  // namespace

std::optional<std::string> CLIRequestValidator::validate(std::string_view key,
                                                         std::string_view tool) {
    if (key.size() > maxKeyBytes)
        return bytesMessage("key", maxKeyBytes);
    if (text::trimWhitespaceAndNewlines(key).empty())
        return "acquire requires a non-empty key";
    if (longerThan(key, maxKeyLength))
        return charactersMessage("key", maxKeyLength);
    if (auto message = validateTool(tool))
        return message;
    for (std::string_view prefix : reservedPrefixes)
        if (text::startsWith(key, prefix))
            return "the '" + std::string(prefix) + "' key namespace is reserved";
    return std::nullopt;
}

std::optional<std::string> CLIRequestValidator::validateTool(std::string_view tool) {
    if (tool.size() > maxToolBytes)
        return bytesMessage("tool", maxToolBytes);
    if (longerThan(tool, maxToolLength))
        return charactersMessage("tool", maxToolLength);
    return std::nullopt;
}

std::optional<std::string> CLIRequestValidator::validateProcessName(std::string_view processName) {
    if (processName.size() > maxProcessNameBytes)
        return bytesMessage("processName", maxProcessNameBytes);
    return std::nullopt;
}

std::optional<std::string> CLIRequestValidator::truncateReason(
    const std::optional<std::string>& reason) {
    if (!reason)
        return std::nullopt;
    if (reason->size() <= maxReasonLength)
        return reason;
    // A reason of at most 1024 bytes has at most 1024 characters, so it is returned as it is. A
    // longer one is cut to 4096 bytes and then to 1024 characters, so 3000 ASCII bytes end as the
    // first 1024.
    return text::prefixGraphemes(text::prefixWithinBytes(*reason, maxReasonBytes), maxReasonLength);
}

std::optional<double> CLIRequestValidator::clampTTL(std::optional<double> ttl) {
    // NaN, infinities, zero and negative values all mean no TTL, and 100000 becomes 86400.
    if (!ttl || !std::isfinite(*ttl) || *ttl <= 0)
        return std::nullopt;
    return std::min(*ttl, maxTTLSeconds);
}

}  // namespace velantrix
