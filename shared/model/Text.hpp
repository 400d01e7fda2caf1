#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers that count what a person sees: extended grapheme clusters, not bytes.
namespace velantrix::text {

std::size_t graphemeCount(std::string_view utf8);
// The first `limit` grapheme clusters of the text (the whole text when it is shorter).
std::string prefixGraphemes(std::string_view utf8, std::size_t limit);
// The longest prefix of at most maxBytes bytes that ends where a grapheme cluster ends (the whole
// text when it is that short). When the first cluster alone is longer, its longest prefix that
// ends where a code point ends. Looks at no more than maxBytes and a few bytes beyond.
std::string_view prefixWithinBytes(std::string_view utf8, std::size_t maxBytes);
// Unicode white space and line breaks (Z* categories, U+0009 to U+000D, U+0085) removed from
// both ends.
std::string trimWhitespaceAndNewlines(std::string_view utf8);
// Space and tab characters and the other Unicode space separators (Zs) removed from both ends;
// line breaks are kept.
std::string trimWhitespace(std::string_view utf8);
// The text with every character mapped to lower case (simple Unicode case mapping); bytes that
// are not valid UTF-8 are kept as they are.
std::string lowercased(std::string_view utf8);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replacingInvalidUtf8(std::string_view bytes);
// Every byte is part of valid UTF-8.
bool isValidUtf8(std::string_view bytes);
bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace velantrix::text
