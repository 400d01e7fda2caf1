#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcessTable.hpp"
#include "shared/model/Assertion.hpp"

namespace velantrix {

// Which persisted assertions a starting daemon keeps: none acquired before the last boot, none
// whose expiry has come, and of the rest those whose process still runs (or that name no
// process), within the registry's limits.
struct RestoreFilter {
    RestoreFilter() = delete;

    struct Outcome {
        std::vector<Assertion> kept;
        std::vector<Assertion> dropped;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    using ExecutablePath = std::function<std::optional<std::string>(std::int32_t)>;
    using StartTime = std::function<std::optional<std::uint64_t>(std::int32_t)>;

    // When the system booted (seconds since 2001-01-01 00:00:00 UTC), or absent.
    static std::optional<double> bootTime(const ProcessTable& table = systemProcessTable());
    // Splits the assertions, each list in input order. Without a boot time only the process
    // test applies. An assertion that recorded its process's start time is kept while its pid
    // still has that start time; one without it (written by an older version) while the program
    // of its pid still matches its process name. A start time or executable path that cannot be
    // read drops the assertion.
    static Outcome filter(const std::vector<Assertion>& assertions, std::optional<double> bootTime,
                          const ExecutablePath& executablePath, const StartTime& startTime);
    // Splits off the assertions whose expiry has come by now (their hold ran out while no daemon
    // ran), each list in input order.
    static Outcome unexpired(const std::vector<Assertion>& assertions, double now);
    // Keeps at most maxTotal assertions, and at most maxPerPid of each pid of 1 or more, the
    // newest (latest acquiredAt; of equal ones the later in the list) first; of several with the
    // same key only the newest. Each list in input order.
    static Outcome withinLimits(const std::vector<Assertion>& assertions, std::size_t maxTotal,
                                std::size_t maxPerPid);
    // Whether the path still belongs to the stored process name: a name of two characters or
    // fewer always matches; else some path component of three characters or more contains the
    // name or is contained in it, ignoring case.
    static bool processNameMatches(std::string_view name, std::string_view path);
};

}  // namespace velantrix
