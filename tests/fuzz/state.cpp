// state.json as the daemon's state store reads it at start-up: any bytes load as what the decoder
// makes of them, and what was loaded is saved again and reads back the same, as every later change
// of the registry saves it.

#include "VelantrixDaemon/store/StateStore.hpp"
#include "shared/model/PersistedDaemonState.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

using namespace velantrix;
using fuzz::check;

namespace {

bool same(const std::optional<PersistedDaemonState>& a,
          const std::optional<PersistedDaemonState>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->paused == b->paused && a->assertions == b->assertions));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    const auto state = PersistedDaemonState::decode(bytes);
    const std::string folder = fuzz::scratchFolder();
    fuzz::writeFile(folder + "/state.json", bytes);
    StateStore store(PrivateFolder::open(folder), "state.json");
    check(same(store.load(), state), "the store loads what the decoder reads");
    if (!state)
        return 0;

    // What was read must be writable: a state the daemon cannot save again would freeze the file.
    std::string encoded;
    try {
        encoded = state->encode();
        store.save(state->assertions, state->paused);
    } catch (const std::exception& e) {
        fuzz::fail("a decoded state encodes", e.what());
    }
    check(same(store.load(), state), "a saved state loads as it was");
    const auto again = PersistedDaemonState::decode(encoded);
    check(same(again, state), "a state reads back as it was written", encoded);
    check(again->encode() == encoded, "encoding is stable", encoded);
    return 0;
}
