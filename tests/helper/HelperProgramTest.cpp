/*
 * Checks that a root helper, on start, logs that callers are trusted by program name alone exactly
 * when its own code identity carries no team, running it once with a team and once without.
 */
#include "VelantrixHelper/HelperProgram.hpp"

#include <gtest/gtest.h>

#include "platform/ProcessExit.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "tests/support/RecordingSleepSwitches.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

// Identity source for the test: peers get an empty identity, and only the helper's own identity is
// set, so the team field alone decides the outcome.
class OwnIdentityOnly final : public CodeIdentitySource {
  public:
    explicit OwnIdentityOnly(CodeIdentity own) : own_(std::move(own)) {}
    CodeIdentity identityOf(const PeerProcess&) const override { return {}; }
    CodeIdentity ownIdentity() const override { return own_; }

  private:
    CodeIdentity own_;
};

// A root helper that anyone but its owner could change cannot tell its callers apart by owner:
// it says so when it starts.
TEST(HelperProgramTest, ARootHelperWithoutATeamSaysItTrustsCallersByNameAlone) {
    // The warning is only expected from a helper running as root, so other users skip.
    if (realUserId() != 0)
        GTEST_SKIP() << "only a helper running as root says this";
    for (const bool hasTeam : {true, false}) {
        SCOPED_TRACE(hasTeam ? "sealed install" : "install others can change");
        ScopedLogCapture capture;
        TempDir dir;
        asio::io_context io;
        auto journal = std::make_shared<SwitchJournal>();
        HelperProgram::Options options;
        options.makeBlocker = [journal] {
            return std::make_shared<SleepBlocker>(std::make_shared<RecordingIdleAssertion>(journal),
                                                  std::make_shared<RecordingClamshell>(journal));
        };
        options.identities = std::make_shared<OwnIdentityOnly>(CodeIdentity{
            "VelantrixHelper", hasTeam ? std::optional<std::string>("0") : std::nullopt});
        options.endpoint = {dir.str() + "/helper.sock", 0600};
        // A no-op exit keeps start() from ending the test process.
        options.exit = [](int) {};
        HelperProgram program(io, options);
        program.start();
        EXPECT_EQ(capture.sink().contains("callers are trusted by their program name alone"),
                  !hasTeam);
    }
}

}  // namespace
}  // namespace velantrix::testing
