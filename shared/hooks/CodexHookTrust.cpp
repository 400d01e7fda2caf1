/*
 * Decides whether Codex has recorded trust for the wired hooks by scanning config.toml line by
 * line rather than parsing it. status checks that hooks.json exists and that config.toml can be
 * read. It then asks isTrusted about the user_prompt_submit and stop keys and folds the two
 * answers into one of four states. rawValue gives each state's string form.
 */
#include "shared/hooks/CodexHookTrust.hpp"

#include <vector>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

namespace {

// Example: "a\r\nb" yields "a", "" and "b", since \r and \n each end a line. A text with no break
// yields one line, and an empty text yields one empty line.
std::vector<std::string_view> linesOf(std::string_view text) {
    // Every line-break character ends a line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

bool CodexHookTrust::isTrusted(std::string_view config, std::string_view hooksPath,
                               std::string_view key) {
    const auto lines = linesOf(config);
    // Colons on both sides keep a key such as stop from matching a header that only contains it
    // inside a longer word.
    const std::string keyPart = ":" + std::string(key) + ":";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto header = hookfiles::trimBlanks(lines[i]);
        // A section matches when its trimmed header opens with [hooks.state., closes with ], and
        // contains both the hooks file path and the key. If one matching section yields nothing,
        // the search goes on to later headers.
        const bool matching = header.starts_with("[hooks.state.") && header.ends_with("]") &&
                              contains(header, hooksPath) && contains(header, keyPart);
        if (!matching)
            continue;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            const auto line = hookfiles::trimBlanks(lines[j]);
            // The next line opening with [ is a new section header and ends this section's lines.
            if (line.starts_with("["))
                break;
            if (!line.starts_with("trusted_hash"))
                continue;
            const auto equals = line.find('=');
            if (equals == std::string_view::npos)
                continue;
            std::string value;
            // All double quotes are dropped, so trusted_hash = "" reads as empty and does not
            // count as trust.
            for (char c : hookfiles::trimBlanks(line.substr(equals + 1)))
                if (c != '"')
                    value += c;
            if (!value.empty())
                return true;
        }
    }
    return false;
}

// Without hooks.json or a readable config.toml, trust cannot be told, so the answer is unknown
// rather than untrusted.
CodexHookTrust::Status CodexHookTrust::status(const std::string& homeRoot) {
    const std::string hooksPath = homeRoot + "/.codex/hooks.json";
    if (!hookfiles::fileExists(hooksPath))
        return Status::unknown;
    const auto config = hookfiles::readUTF8Text(homeRoot + "/.codex/config.toml");
    if (!config)
        return Status::unknown;
    const bool submit = isTrusted(*config, hooksPath, "user_prompt_submit");
    const bool stop = isTrusted(*config, hooksPath, "stop");
    if (submit && stop)
        return Status::trusted;
    if (submit || stop)
        return Status::partiallyTrusted;
    return Status::untrusted;
}

std::string_view rawValue(CodexHookTrust::Status status) {
    switch (status) {
        case CodexHookTrust::Status::trusted:
            return "trusted";
        case CodexHookTrust::Status::partiallyTrusted:
            return "partiallyTrusted";
        case CodexHookTrust::Status::untrusted:
            return "untrusted";
        case CodexHookTrust::Status::unknown:
            return "unknown";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

}  // namespace velantrix
