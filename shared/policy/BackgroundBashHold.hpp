#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// Whether a background shell command or a Monitor call that an agent starts deserves a
// keep-awake hold of its own, under which key and for how long. Such holds end by themselves
// through their expiry and are never released as CPU-idle.
struct BackgroundBashHold {
    BackgroundBashHold() = delete;

    static constexpr std::string_view keyPrefix = "bg-";
    static constexpr double maxTTL = 86400.0;
    static constexpr double monitorSlack = 60.0;

    struct Plan {
        std::string key;
        double ttl = 0;
        friend bool operator==(const Plan&, const Plan&) = default;
    };

    // The hold for the tool call in the hook payload, or absent when it needs none. The time to
    // live is capped at maxTTL (the caller's maximum when given).
    static std::optional<Plan> plan(std::string_view payload, std::string_view tool,
                                    std::optional<double> maxTTL, std::string_view id);
    // 8 lowercase hexadecimal digits, drawn at random.
    static std::string makeID();
    // Whether the text after the key's first ":" starts with "bg-".
    static bool isBackgroundBashKey(std::string_view key);
};

}  // namespace velantrix
