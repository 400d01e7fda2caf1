// state.json as the daemon reads it at start-up: the bytes decoded, and what was decoded written
// back and read again, as every later change of the registry does.

#include "shared/model/PersistedDaemonState.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

using namespace velantrix;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = PersistedDaemonState::decode(fuzz::text(data, size));
    if (!state)
        return 0;
    // What was read must be writable: a state the daemon cannot save again would freeze the file.
    std::string encoded;
    try {
        encoded = state->encode();
    } catch (const std::exception& e) {
        fuzz::fail("a decoded state encodes", e.what());
    }
    const auto again = PersistedDaemonState::decode(encoded);
    check(again.has_value(), "an encoded state decodes", encoded);
    check(again->paused == state->paused && again->assertions == state->assertions,
          "a state reads back as it was written", encoded);
    check(again->encode() == encoded, "encoding is stable", encoded);
    return 0;
}
