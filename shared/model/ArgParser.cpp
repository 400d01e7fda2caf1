/*
 * Sorts argument words in one left-to-right pass into positionals, options and flags, then answers
 * lookups on them.
 */
#include "shared/model/ArgParser.hpp"

namespace velantrix {
namespace {

bool isOptionWord(std::string_view word) {
    // substr clips short words, so "-" and "-x" are positionals.
    return word.substr(0, 2) == "--";
}

}  // namespace

ArgParser::ArgParser(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (!isOptionWord(word)) {
            positionals.push_back(word);
            continue;
        }
        // Splits at the first "=": "--a=b=c" gives option "--a" with value "b=c". A repeated
        // option keeps its last value.
        if (const auto equals = word.find('='); equals != std::string::npos) {
            options.insert_or_assign(word.substr(0, equals), word.substr(equals + 1));
            continue;
        }
        // A following non-option word is taken as the value: ["--tool", "x", "y"] gives option
        // --tool=x and positional y.
        if (i + 1 < arguments.size() && !isOptionWord(arguments[i + 1])) {
            options.insert_or_assign(word, arguments[i + 1]);
            ++i;
            continue;
        }
        // A flag is an option word that is last or is followed by another option word.
        flags.insert(word);
    }
}

std::optional<std::string> ArgParser::positional(std::ptrdiff_t index) const {
    // A negative index never counts from the end.
    if (index < 0 || static_cast<std::size_t>(index) >= positionals.size())
        return std::nullopt;
    return positionals[static_cast<std::size_t>(index)];
}

std::optional<std::string> ArgParser::option(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end())
        return std::nullopt;
    return it->second;
}

bool ArgParser::hasFlag(std::string_view name) const {
    return flags.find(name) != flags.end();
}

}  // namespace velantrix
