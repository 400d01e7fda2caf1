// Claude Code's session status files as the daemon's monitor reads them: any bytes give a status
// that keeps the format's rules, or none; the file name test holds on any name.

#include "shared/model/Json.hpp"
#include "shared/policy/ClaudeSessionStatus.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

using namespace velantrix;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    const auto status = ClaudeSessionStatus::parse(bytes);
    if (status) {
        check(status->pid >= 1, "a status names a process");
        check(!status->sessionID.empty(), "a status names its session");
        check(!status->waitingFor || !status->waitingFor->empty(),
              "a waiting mark is absent or says something");
        check(activityFromRawValue(rawValue(status->activity)) == status->activity,
              "the activity reads back from its name");
        // The same document written out again in another layout reads the same.
        const std::string rewritten = json::dumpPretty(json::parse(bytes));
        check(ClaudeSessionStatus::parse(rewritten) == status, "the layout does not matter",
              rewritten);
    }

    if (ClaudeSessionStatus::isSessionFileName(bytes)) {
        check(bytes.size() > 5 && bytes.ends_with(".json"), "a session file ends in .json");
        check(bytes.find('/') == std::string_view::npos, "a session file name is one name");
    }
    return 0;
}
