/*
 * Builds the copy-paste texts for an agent the user names by hand. The constructor trims the typed
 * name and derives the slug from it. When the trimmed name is empty, the slug doubles as the
 * display name. Every text embeds the slug as the --tool value, and holdCommand and wrapperScript
 * also embed the display name.
 */
#include "shared/hooks/ManualHookSnippet.hpp"

#include <utf8proc.h>

#include "shared/model/Text.hpp"

namespace velantrix {

ManualHookSnippet::ManualHookSnippet(std::string_view typedName) {
    const std::string trimmed = text::trimWhitespaceAndNewlines(typedName);
    slug = slugify(trimmed);
    // A blank name gives the slug "my-agent", and therefore the name "my-agent" as well.
    name = trimmed.empty() ? slug : trimmed;
}

std::string ManualHookSnippet::slugify(std::string_view text) {
    std::string slug;
    bool pendingSeparator = false;
    // Only a-z and 0-9 are kept. A skipped character only marks a pending hyphen, which is written
    // before the next kept character and never at the start, so "  Hello, World!" gives
    // "hello-world" with no trailing hyphen.
    auto take = [&](utf8proc_int32_t scalar) {
        const bool kept = (scalar >= 'a' && scalar <= 'z') || (scalar >= '0' && scalar <= '9');
        if (!kept) {
            pendingSeparator = true;
            return;
        }
        if (pendingSeparator && !slug.empty())
            slug += '-';
        pendingSeparator = false;
        slug += static_cast<char>(scalar);
    };
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t offset = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (offset < size) {
        utf8proc_int32_t scalar = 0;
        const auto length = utf8proc_iterate(bytes + offset, size - offset, &scalar);
        // utf8proc_iterate returns a negative error for a malformed sequence; advancing one byte
        // retries decoding from the next byte.
        if (length <= 0) {
            // An invalid byte is a separator like any other non-ASCII text.
            pendingSeparator = true;
            ++offset;
            continue;
        }
        offset += length;
        if (scalar == 0x0130) {
            // Full lower-casing turns the dotted capital I into "i" and a combining dot.
            take('i');
            // 0x0307 is never kept, so this only adds a separator after the i: "İx" gives "i-x".
            take(0x0307);
            continue;
        }
        // utf8proc_tolower maps one scalar to one scalar, so 'A' becomes 'a', while letters
        // outside ASCII are still dropped as separators.
        take(utf8proc_tolower(scalar));
    }
    return slug.empty() ? std::string(defaultSlug) : slug;
}

std::string ManualHookSnippet::acquireLine() const {
    return "velantrix acquire \"$SESSION_ID\" --tool " + slug;
}

std::string ManualHookSnippet::releaseLine() const {
    return "velantrix release \"$SESSION_ID\" --tool " + slug;
}

std::string ManualHookSnippet::holdCommand() const {
    // $$ is left for the shell to expand to the process id of the shell running the line.
    return "velantrix hold --for 2h --pid $$ --reason \"" + name + " session\"";
}

std::string ManualHookSnippet::wrapperScript() const {
    // The release runs after the agent exits. The script then exits with the agent's status, which
    // is saved before the release can overwrite $?.
    return "#!/bin/sh\n# Keep your computer awake while " + name +
           " runs, then let it sleep again.\nvelantrix acquire $$ --tool " + slug +
           " --pid $$ </dev/null\n<your-agent-command> \"$@\"\nstatus=$?\nvelantrix release $$ "
           "--tool " +
           slug + " </dev/null\nexit $status";
}

}  // namespace velantrix
