#pragma once

#include <cstddef>
#include <string_view>

namespace velantrix {

// Follows a JSON text as it arrives in pieces and says when it could be a complete top-level
// object or array, so that a reader parses the whole buffer only then rather than after every
// piece. Tracks nesting, strings and escapes; each byte is looked at once.
class JsonEndScanner {
  public:
    enum class State {
        incomplete,  // more bytes may complete the document
        candidate,   // the top-level object or array has just closed: worth parsing now
        never,       // no further bytes can make this a valid document
    };

    // Feeds the next piece; returns the state after it.
    State feed(std::string_view bytes);
    // The caller parsed a candidate and it failed: no continuation can succeed either.
    void markInvalid() { state_ = State::never; }
    State state() const { return state_; }

  private:
    State state_ = State::incomplete;
    std::size_t bomBytes_ = 0;
    bool sawText_ = false;
    bool started_ = false;
    bool closed_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    std::size_t depth_ = 0;
};

}  // namespace velantrix
