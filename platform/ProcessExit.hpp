#pragma once

#include <cstdint>

namespace velantrix {

// Leaves the process at once with the given status while other threads may still run: flushes
// the log, then ends without running destructors or exit handlers (which could race those
// threads).
[[noreturn]] void exitProcessNow(int status);

// The real user id of this process (0 for root).
std::uint32_t realUserId();
// This process's id.
std::int32_t ownProcessId();

}  // namespace velantrix
