#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix {

// The check of a command that writes to the user's files or places a hold: it takes only the
// options it knows and no other words, so that a misspelt option never runs the command as if it
// were absent.
// (The hook commands stay permissive: agents call them, and they must never fail.)
struct StrictOptions {
    struct Option {
        std::string_view name;  // with its "--"
        bool takesValue;
    };

    // What is wrong with the words after the command word, for the user, or none when each is
    // a known option: "--name value" or "--name=value" for an option that takes a value (a
    // value never starts with "--"), "--name" alone for one that does not.
    static std::optional<std::string> problem(const std::vector<std::string>& words,
                                              std::span<const Option> known);

    // The usage error of a strict command: when the words have a problem, writes
    // "velantrix <command>: <problem>" and the command's usage to err and returns true (the
    // command then exits with status 2, having done nothing).
    static bool refused(std::string_view command, const std::vector<std::string>& words,
                        std::span<const Option> known, std::string_view usage, std::ostream& err);
};

}  // namespace velantrix
