#include "platform/EscapedText.hpp"

#include <utf8proc.h>

#include <cstdio>

namespace velantrix {
namespace {

bool isPlainAscii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            return false;
    }
    return true;
}

// Characters that change where or in which order the text after them is shown: the marks,
// embeddings, overrides and isolates of bidirectional text (after U+202E the rest of the line,
// the program's own words included, reads right to left), and the line and paragraph separators,
// at which some viewers start a new line.
bool reordersOrBreaksLines(utf8proc_int32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscaped(std::string& out, const char* format, unsigned value) {
    char escaped[16];  // room for any unsigned value
    std::snprintf(escaped, sizeof escaped, format, value);
    out += escaped;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    if (isPlainAscii(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = -1;
        const auto n =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {
            appendEscaped(out, "\\x%02x", bytes[i]);
            ++i;
            continue;
        }
        if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp < 0x20 || cp == 0x7F)
            appendEscaped(out, "\\x%02x", static_cast<unsigned>(cp));
        else if ((cp >= 0x80 && cp <= 0x9F) || reordersOrBreaksLines(cp))
            appendEscaped(out, "\\u%04x", static_cast<unsigned>(cp));
        else
            out.append(text.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace velantrix
