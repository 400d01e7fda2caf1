#pragma once

#include <string>
#include <string_view>

namespace velantrix {

// Whether the user trusted the wired Codex hooks, read from Codex's config.toml as plain lines
// (no TOML parser: the file is Codex's and is only looked at).
struct CodexHookTrust {
    enum class Status { trusted, partiallyTrusted, untrusted, unknown };

    static Status status(const std::string& homeRoot);
    static bool isTrusted(std::string_view config, std::string_view hooksPath,
                          std::string_view key);
};

std::string_view rawValue(CodexHookTrust::Status status);

}  // namespace velantrix
