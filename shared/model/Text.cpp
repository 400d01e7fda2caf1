/*
 * Works on UTF-8 text through utf8proc, first decoding it into code points that record their byte
 * offset and length. Each invalid byte becomes its own point with value -1, so no byte is lost.
 * Grapheme cluster boundaries come from these points through utf8proc's stateful break rule, and
 * counting, prefixing and byte-bounded cutting all use that list of cluster starts. Trimming,
 * lower-casing and validation walk the decoded points directly.
 */
#include "shared/model/Text.hpp"

#include <utf8proc.h>

#include <vector>

namespace velantrix::text {
namespace {

struct CodePoint {
    utf8proc_int32_t value;  // -1 for a byte that is not valid UTF-8
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> decode(std::string_view utf8) {
    std::vector<CodePoint> out;
    // A text never holds more code points than bytes.
    out.reserve(utf8.size());
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    while (i < utf8.size()) {
        utf8proc_int32_t cp = -1;
        const auto n =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(utf8.size() - i), &cp);
        // A non-positive result means no valid code point starts at i; only that one byte is
        // consumed, so decoding resumes at the next byte.
        if (n <= 0) {
            out.push_back({-1, i, 1});
            ++i;
        } else {
            out.push_back({cp, i, static_cast<std::size_t>(n)});
            i += static_cast<std::size_t>(n);
        }
    }
    return out;
}

// Byte offsets where each grapheme cluster begins, plus the text's end.
std::vector<std::size_t> clusterStarts(std::string_view utf8) {
    const auto points = decode(utf8);
    std::vector<std::size_t> starts;
    utf8proc_int32_t state = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        // Invalid bytes always break on both sides. The state variable carries context from one
        // call to the next, because some break rules, such as pairing regional indicators, look
        // back further than one code point.
        if (k == 0 || points[k].value < 0 || points[k - 1].value < 0 ||
            utf8proc_grapheme_break_stateful(points[k - 1].value, points[k].value, &state))
            starts.push_back(points[k].offset);
    }
    starts.push_back(utf8.size());
    return starts;
}

bool isWhitespaceOrNewline(utf8proc_int32_t cp) {
    if (cp < 0)
        return false;
    // Tab, line feed, vertical tab, form feed, carriage return and U+0085 are control characters
    // (Cc), not Z*, so they are listed by hand.
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85)
        return true;
    const auto category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

bool isWhitespace(utf8proc_int32_t cp) {
    if (cp < 0)
        return false;
    // Tab is a control character, so it is named here; line breaks match neither test and are
    // kept.
    return cp == 0x09 || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

template <typename Predicate>
std::string trimmed(std::string_view utf8, Predicate strip) {
    const auto points = decode(utf8);
    std::size_t first = 0;
    while (first < points.size() && strip(points[first].value))
        ++first;
    std::size_t last = points.size();
    while (last > first && strip(points[last - 1].value))
        --last;
    // Text that is empty or made only of stripped characters gives an empty string.
    if (first == last)
        return {};
    const std::size_t begin = points[first].offset;
    const std::size_t end = points[last - 1].offset + points[last - 1].length;
    return std::string(utf8.substr(begin, end - begin));
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty())
        return 0;
    // The starts end with the text's end offset, hence the minus one. "e" followed by a combining
    // acute accent gives starts 0 and 3: one cluster.
    return clusterStarts(utf8).size() - 1;
}

std::string prefixGraphemes(std::string_view utf8, std::size_t limit) {
    const auto starts = clusterStarts(utf8);
    if (starts.size() - 1 <= limit)
        return std::string(utf8);
    // starts[limit] is where cluster number limit + 1 begins, which is the end of the first limit
    // clusters.
    return std::string(utf8.substr(0, starts[limit]));
}

std::string_view prefixWithinBytes(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes)
        return utf8;
    // Whether a cluster begins at an offset depends on the code point there and on those before:
    // a window that holds the whole code point beginning at maxBytes tells every boundary up to it.
    constexpr std::size_t longestCodePoint = 4;
    const auto starts = clusterStarts(utf8.substr(0, maxBytes + longestCodePoint));
    std::size_t cut = 0;
    for (const std::size_t start : starts)
        if (start <= maxBytes)
            cut = start;
    // A cut of 0 means no later boundary fits: the first cluster alone is longer than maxBytes.
    if (cut > 0)
        return utf8.substr(0, cut);
    // One cluster longer than the bound (a letter with a great many marks): end after a whole
    // code point, stepping back over continuation bytes.
    cut = maxBytes;
    // The byte at cut exists because the text is longer than maxBytes. With maxBytes 1 and "é"
    // encoded as C3 A9, utf8[1] is A9, a continuation byte, so cut steps back to 0 and the result
    // is empty.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return utf8.substr(0, cut);
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
    return trimmed(utf8, isWhitespaceOrNewline);
}

std::string trimWhitespace(std::string_view utf8) {
    return trimmed(utf8, isWhitespace);
}

std::string lowercased(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const auto& point : decode(utf8)) {
        if (point.value < 0) {
            out.append(utf8.substr(point.offset, point.length));
            continue;
        }
        utf8proc_uint8_t buffer[4];
        // utf8proc_tolower maps one code point to one code point, but its encoding may differ in
        // length, so the output can outgrow the reserved size.
        const auto n = utf8proc_encode_char(utf8proc_tolower(point.value), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const auto& point : decode(bytes)) {
        // Each invalid byte, not each run of them, becomes one three-byte U+FFFD, so two bad bytes
        // give two replacement characters.
        if (point.value < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(point.offset, point.length));
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (const auto& point : decode(bytes))
        if (point.value < 0)
            return false;
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clips at the text's end, so a prefix longer than the text never matches and nothing
    // throws.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace velantrix::text
