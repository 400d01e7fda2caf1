#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velantrix {

// Cryptographically random bytes from the kernel.
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace velantrix
