/*
 * Checks the words after a strict command's name against its known options, left to right, and
 * stops at the first problem; refused turns that problem into the printed usage error.
 */
#include "cli/StrictOptions.hpp"

#include <algorithm>
#include <ostream>

#include "platform/EscapedText.hpp"

namespace velantrix {

std::optional<std::string> StrictOptions::problem(const std::vector<std::string>& words,
                                                  std::span<const Option> known) {
    const auto quoted = [](std::string_view text) {
        return "'" + escapeControlCharacters(text) + "'";
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A bare "-" or any word without a leading dash is a stray argument, not an option.
        if (!word.starts_with("-") || word == "-")
            return "unexpected argument " + quoted(word);
        const auto equals = word.find('=');
        // Without '=' find gives npos and substr keeps the whole word, so "--tool=x" and "--tool"
        // both name "--tool".
        const std::string_view name = std::string_view(word).substr(0, equals);
        const auto option = std::find_if(known.begin(), known.end(),
                                         [&](const Option& each) { return each.name == name; });
        // A single-dash word such as "-v" is refused here even if listed, since only "--" words
        // count as options.
        if (!word.starts_with("--") || option == known.end())
            return "unknown option " + quoted(name);
        if (!option->takesValue && equals != std::string::npos)
            return "option " + quoted(name) + " takes no value";
        if (option->takesValue && equals == std::string::npos) {
            // For ["--tool", "--dry-run"] the next word starts with "--", so "--tool" lacks a
            // value rather than taking "--dry-run" as one.
            if (i + 1 == words.size() || words[i + 1].starts_with("--"))
                return "option " + quoted(name) + " needs a value";
            // Skips the value word so it is not checked as an option.
            ++i;
        }
    }
    return std::nullopt;
}

bool StrictOptions::refused(std::string_view command, const std::vector<std::string>& words,
                            std::span<const Option> known, std::string_view usage,
                            std::ostream& err) {
    const auto found = problem(words, known);
    if (!found)
        return false;
    err << "velantrix " << command << ": " << *found << "\n" << usage << "\n";
    return true;
}

}  // namespace velantrix
