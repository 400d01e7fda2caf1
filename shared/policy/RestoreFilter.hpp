#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcessTable.hpp"
#include "shared/model/Assertion.hpp"

namespace velantrix {

// Which persisted assertions a starting daemon keeps: none acquired before the last boot, and
// of the rest those whose process still runs the same program (or that name no process).
struct RestoreFilter {
    RestoreFilter() = delete;

    struct Outcome {
        std::vector<Assertion> kept;
        std::vector<Assertion> dropped;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    using ExecutablePath = std::function<std::optional<std::string>(std::int32_t)>;

    // When the system booted (seconds since 2001-01-01 00:00:00 UTC), or absent.
    static std::optional<double> bootTime(const ProcessTable& table = systemProcessTable());
    // Splits the assertions, each list in input order. Without a boot time only the process
    // test applies; an unreadable executable path drops the assertion.
    static Outcome filter(const std::vector<Assertion>& assertions, std::optional<double> bootTime,
                          const ExecutablePath& executablePath);
    // Whether the path still belongs to the stored process name: a name of two characters or
    // fewer always matches; else some path component of three characters or more contains the
    // name or is contained in it, ignoring case.
    static bool processNameMatches(std::string_view name, std::string_view path);
};

}  // namespace velantrix
