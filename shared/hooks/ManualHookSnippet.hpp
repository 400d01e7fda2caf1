#pragma once

#include <string>
#include <string_view>

namespace velantrix {

// The texts a user copies to wire an agent this system does not know by name: hook lines, a
// wrapper script and a hold command, all naming a tool slug derived from the agent's name.
struct ManualHookSnippet {
    static constexpr std::string_view defaultSlug = "my-agent";

    std::string name;
    std::string slug;

    explicit ManualHookSnippet(std::string_view typedName);

    // ASCII lower-case letters and digits of the lower-cased text, runs of anything else as one
    // hyphen between them; "my-agent" when nothing is left.
    static std::string slugify(std::string_view text);

    std::string acquireLine() const;
    std::string releaseLine() const;
    std::string holdCommand() const;
    // The velantrix lines read no input, so input piped into the wrapper reaches the agent; the
    // wrapper's own process id goes with the acquire, so a killed wrapper's hold ends with it.
    std::string wrapperScript() const;

    bool operator==(const ManualHookSnippet&) const = default;
};

}  // namespace velantrix
