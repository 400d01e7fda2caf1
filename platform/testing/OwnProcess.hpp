#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Facts about the test process itself and its descriptors, and about a process it watches.
namespace velantrix::testing {

// The id of the calling process.
std::int32_t ownPid();
// The effective user id of the calling process.
std::uint32_t ownEffectiveUserId();
// Whether the descriptor is marked close-on-exec (false also when it is not open).
bool isCloseOnExec(int fd);
// The path of a shared library the calling process has mapped; empty when none is.
std::string mappedSharedLibrary();
// The threads of a process, and its open descriptors that are sockets (0 when it is gone).
std::size_t threadCount(std::int32_t pid);
std::size_t socketCount(std::int32_t pid);

}  // namespace velantrix::testing
