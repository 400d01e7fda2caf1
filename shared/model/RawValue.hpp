#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

namespace velantrix {

// The case among `cases` whose raw value (the free function rawValue of its enumeration) is
// exactly the text, case-sensitive; absent when none is.
template <typename Enum>
std::optional<Enum> caseWithRawValue(std::initializer_list<Enum> cases, std::string_view text) {
    for (const Enum value : cases)
        if (rawValue(value) == text)
            return value;
    return std::nullopt;
}

template <typename Cases>
auto caseWithRawValue(const Cases& cases, std::string_view text)
    -> std::optional<typename Cases::value_type> {
    for (const auto value : cases)
        if (rawValue(value) == text)
            return value;
    return std::nullopt;
}

}  // namespace velantrix
