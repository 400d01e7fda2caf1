#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// A 128-bit identifier, written as 36 characters with upper-case hexadecimal digits.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4) identifier.
    static Uuid random();
    // Reads the 8-4-4-4-12 form in either case; absent for anything else.
    static std::optional<Uuid> parse(std::string_view text);
    std::string string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace velantrix
