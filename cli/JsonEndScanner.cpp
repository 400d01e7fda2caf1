#include "cli/JsonEndScanner.hpp"

namespace velantrix {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

JsonEndScanner::State JsonEndScanner::feed(std::string_view bytes) {
    if (state_ == State::never)
        return state_;
    bool closedInThisPiece = false;
    for (const char c : bytes) {
        if (closed_) {
            // Only white space may follow the top-level value.
            if (!isJsonWhitespace(c)) {
                state_ = State::never;
                return state_;
            }
            continue;
        }
        if (!started_) {
            // The JSON reader accepts a UTF-8 byte-order mark before the value.
            if (bomBytes_ < byteOrderMark.size() && !sawText_ && c == byteOrderMark[bomBytes_]) {
                ++bomBytes_;
                continue;
            }
            sawText_ = true;
            if (isJsonWhitespace(c))
                continue;
            if (c != '{' && c != '[') {
                // The top level must be an object or an array.
                state_ = State::never;
                return state_;
            }
            started_ = true;
            depth_ = 1;
            continue;
        }
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            continue;
        }
        switch (c) {
            case '"':
                inString_ = true;
                break;
            case '{':
            case '[':
                ++depth_;
                break;
            case '}':
            case ']':
                if (--depth_ == 0) {
                    closed_ = true;
                    closedInThisPiece = true;
                }
                break;
            default:
                break;
        }
    }
    // A candidate is offered once, in the piece that closed it; by the next piece the caller
    // has either used it or found it invalid.
    if (closedInThisPiece)
        state_ = State::candidate;
    else
        state_ = closed_ ? State::never : State::incomplete;
    return state_;
}

}  // namespace velantrix
