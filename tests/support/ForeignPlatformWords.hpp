#pragma once

#include <string>
#include <vector>

namespace velantrix::testing {

// The words of another platform found in a text a Linux user or an agent reads: names and
// notions that mean nothing here (a closed lid is not a "clamshell", no display hold touches an
// "accessibility tree", and there is no `caffeinate` to compare with).
inline std::vector<std::string> foreignPlatformWordsIn(const std::string& text) {
    static const char* const words[] = {
        "Mac",      "caffeinate", "clamshell",           "accessibility tree", "menu bar",
        "menu-bar", "XPC",        "code-signing",        "code signature",     "System Management",
        "IOReturn", "launchd",    "Application Support",
    };
    std::vector<std::string> found;
    for (const char* word : words)
        if (text.find(word) != std::string::npos)
            found.emplace_back(word);
    return found;
}

}  // namespace velantrix::testing
