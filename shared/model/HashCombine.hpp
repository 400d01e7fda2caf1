#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace velantrix::detail {

// Mixes the hash of one field into a running seed, so that records hash all their fields in
// order.
template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// 0 and -0 compare equal, so they must hash alike.
inline void hashCombine(std::size_t& seed, double value) {
    hashCombine<double>(seed, value == 0 ? 0.0 : value);
}

// Absent and present are told apart before the value is mixed in.
template <typename T>
void hashCombine(std::size_t& seed, const std::optional<T>& value) {
    hashCombine<bool>(seed, value.has_value());
    if (value)
        hashCombine(seed, *value);
}

}  // namespace velantrix::detail
