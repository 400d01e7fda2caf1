#pragma once

#include <string>
#include <string_view>

namespace velantrix {

// The text with every control character written out, so that bytes from outside (a key, a
// session id, a reason, a peer's message) reach a terminal or a log line as what they are: a
// line feed, carriage return and tab as \n, \r and \t, any other C0 control and DEL as \x1b, a
// C1 control (U+0080 to U+009F, of which U+009B starts a terminal escape like ESC [) as \u009b,
// a character that reorders the text shown after it (the bidirectional marks, embeddings,
// overrides and isolates: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) or that
// separates lines (U+2028, U+2029) as \u202e, and a byte that is not part of valid UTF-8 as
// \xff. Everything else is kept as it is, the backslash too, so ordinary text reads unchanged. The
// one function the tool's human output and every log line go through.
std::string escapeControlCharacters(std::string_view text);

}  // namespace velantrix
