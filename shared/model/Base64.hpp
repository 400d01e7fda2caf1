#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix::base64 {

// Standard alphabet with "=" padding.
std::string encode(const std::vector<std::uint8_t>& bytes);
std::string encode(std::string_view bytes);
// Strict: standard alphabet, length a multiple of 4, padding only at the end; absent otherwise.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velantrix::base64
