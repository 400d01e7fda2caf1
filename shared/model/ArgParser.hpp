#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix {

// The command line's words split into positionals, "--name value" / "--name=value" options and
// "--name" flags. Never fails: a word it does not understand is a positional.
struct ArgParser {
    std::vector<std::string> positionals;
    std::map<std::string, std::string, std::less<>> options;  // names keep their "--"
    std::set<std::string, std::less<>> flags;                 // names keep their "--"

    ArgParser() = default;
    // The words after the command name.
    explicit ArgParser(const std::vector<std::string>& arguments);

    // Absent when the index is negative or past the end.
    std::optional<std::string> positional(std::ptrdiff_t index) const;
    std::optional<std::string> option(std::string_view name) const;
    bool hasFlag(std::string_view name) const;

    bool operator==(const ArgParser&) const = default;
};

}  // namespace velantrix
