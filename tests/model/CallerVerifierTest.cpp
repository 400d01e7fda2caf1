/*
 * Tests CallerVerifier's decision on a connecting peer, made from two CodeIdentity values that
 * each hold an optional identifier and an optional team, and the refusal text it produces.
 * isTrusted and refusal take either a pair of identities or a CodeIdentitySource with a
 * PeerProcess. The fake sources below record the order of their reads, throw, or report other
 * processes holding the peer's connection.
 */
#include <gtest/gtest.h>

#include "shared/model/CallerVerifier.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velantrix {
namespace {

using Id = CodeIdentity;
const std::nullopt_t none = std::nullopt;

TEST(CallerVerifierTest, RulesOnPeerAndOwnIdentity) {
    struct Case {
        const char* name;
        Id peer;
        Id own;
        bool trusted;
    };
    // The peer identifier must be one of the two exact names or begin with the dotted prefix of
    // the first cases, all case-sensitive. When the own identity has a team, the peer's team must
    // equal it as a string, so "00" fails against "0" and a missing peer team fails. With no own
    // team, the peer team is not checked. A peer with no identifier is refused.
    const Case cases[] = {
        {"prefix, same team", {"morvane.velantrix.app", "0"}, {"VelantrixHelper", "0"}, true},
        {"bare prefix", {"morvane.velantrix", "0"}, {"VelantrixHelper", "0"}, true},
        {"other prefix", {"morvane.other", "0"}, {"VelantrixHelper", "0"}, false},
        {"prefix case differs", {"Morvane.velantrix.app", "0"}, {"VelantrixHelper", "0"}, false},
        {"daemon exactly", {"VelantrixDaemon", "0"}, {"VelantrixHelper", "0"}, true},
        {"helper exactly", {"VelantrixHelper", "0"}, {"VelantrixDaemon", "0"}, true},
        {"daemon with suffix", {"VelantrixDaemon2", "0"}, {"VelantrixHelper", "0"}, false},
        {"daemon in lower case", {"velantrixdaemon", "0"}, {"VelantrixHelper", "0"}, false},
        {"other team", {"VelantrixDaemon", "1000"}, {"VelantrixHelper", "0"}, false},
        {"other team, prefix", {"morvane.velantrix.x", "501"}, {"VelantrixHelper", "0"}, false},
        {"peer without team", {"VelantrixDaemon", none}, {"VelantrixHelper", "0"}, false},
        {"no own team, peer team", {"VelantrixDaemon", "1000"}, {"VelantrixHelper", none}, true},
        {"no own team, no peer team", {"VelantrixDaemon", none}, {"VelantrixHelper", none}, true},
        {"no own team, wrong name", {"sh", none}, {"VelantrixHelper", none}, false},
        {"no peer identifier", {none, "0"}, {"VelantrixHelper", "0"}, false},
        {"no identifiers at all", {none, none}, {none, none}, false},
        {"team compared exactly", {"VelantrixDaemon", "00"}, {"VelantrixHelper", "0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallerVerifier::isTrusted(c.peer, c.own), c.trusted);
    }
}

class FixedSource final : public CodeIdentitySource {
  public:
    FixedSource(Id peer, Id own) : peer_(std::move(peer)), own_(std::move(own)) {}
    CodeIdentity identityOf(const PeerProcess&) const override {
        // reads and order are mutable so the const overrides can record each call.
        ++reads;
        order += "peer ";
        return peer_;
    }
    CodeIdentity ownIdentity() const override {
        ++reads;
        order += "own ";
        return own_;
    }
    mutable int reads = 0;
    mutable std::string order;

  private:
    Id peer_, own_;
};

class ThrowingSource final : public CodeIdentitySource {
  public:
    // Its message "x" reappears in the refusal text expected below.
    CodeIdentity identityOf(const PeerProcess&) const override { throw std::runtime_error("x"); }
    CodeIdentity ownIdentity() const override { return {}; }
};

TEST(CallerVerifierTest, ReadsThePeerFirstThenItselfAfreshOnEveryCall) {
    FixedSource source({"VelantrixDaemon", "0"}, {"VelantrixHelper", "0"});
    PeerProcess peer;
    EXPECT_TRUE(CallerVerifier::isTrusted(source, peer));
    EXPECT_TRUE(CallerVerifier::isTrusted(source, peer));
    // Each isTrusted call reads the peer first, then its own identity, with nothing cached between
    // calls.
    EXPECT_EQ(source.order, "peer own peer own ");

    FixedSource unknownPeer({none, none}, {"VelantrixHelper", "0"});
    EXPECT_FALSE(CallerVerifier::isTrusted(unknownPeer, peer));
    // An exception from the source makes isTrusted return false instead of propagating.
    EXPECT_FALSE(CallerVerifier::isTrusted(ThrowingSource(), peer));
}

class HeldBySource final : public CodeIdentitySource {
  public:
    explicit HeldBySource(OtherHolders holders) : holders_(std::move(holders)) {}
    CodeIdentity identityOf(const PeerProcess&) const override { return {"VelantrixDaemon", "0"}; }
    CodeIdentity ownIdentity() const override { return {"VelantrixHelper", "0"}; }
    // Returns the fixed holders whatever the limits, so the peer is refused for its holders alone
    // while both identities would pass.
    OtherHolders otherHoldersOf(const PeerProcess&, const HolderSearchLimits&) const override {
        return holders_;
    }

  private:
    OtherHolders holders_;
};

// A refused peer is logged with what the check found about it: the program it runs and the owner
// that program belongs to, or what could not be found out.
TEST(CallerVerifierTest, ARefusalSaysWhatTheCheckFound) {
    const Id own{"VelantrixHelper", "0"};
    struct Case {
        const char* name;
        std::optional<std::string> why;
        std::vector<std::string> saying;  // empty: trusted
    };
    // refusal gives nullopt for an accepted peer and otherwise a sentence saying what was found.
    // OtherHolders is built here from a list of holder identities plus an optional reason they
    // could not be found.
    const Case cases[] = {
        {"trusted", CallerVerifier::refusal(Id{"VelantrixDaemon", "0"}, own), {}},
        {"another program", CallerVerifier::refusal(Id{"sh", "0"}, own), {"sh", "neither"}},
        {"another owner",
         CallerVerifier::refusal(Id{"VelantrixDaemon", "1000"}, own),
         {"VelantrixDaemon", "uid 1000", "uid 0"}},
        {"a program others can change",
         CallerVerifier::refusal(Id{"VelantrixDaemon", none}, own),
         {"VelantrixDaemon", "only its owner can change"}},
        {"no program", CallerVerifier::refusal(Id{none, none}, own), {"could not be identified"}},
        {"another holder",
         CallerVerifier::refusal(HeldBySource({{Id{"python3", "1000"}}, none}), PeerProcess()),
         {"another process holds its connection", "python3", "uid 1000"}},
        {"holders unknown",
         CallerVerifier::refusal(HeldBySource({{}, "the processes of uid 1000 hold 200000"}),
                                 PeerProcess()),
         {"could not be found: the processes of uid 1000 hold 200000"}},
        {"a failing check",
         CallerVerifier::refusal(ThrowingSource(), PeerProcess()),
         {"the check failed: x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A message is present exactly when fragments are expected, and each fragment must appear
        // somewhere in it.
        ASSERT_EQ(c.why.has_value(), !c.saying.empty());
        for (const auto& fragment : c.saying)
            EXPECT_NE(c.why->find(fragment), std::string::npos) << *c.why;
    }
}

TEST(CallerVerifierTest, AnOwnTeamWithoutAnOwnIdentifierCountsAsAbsent) {
    FixedSource source({"VelantrixDaemon", "1000"}, {none, "0"});
    // With the own team counted as absent, the peer's team 1000 is never compared with 0, so the
    // exact daemon name alone is accepted.
    EXPECT_TRUE(CallerVerifier::isTrusted(source, PeerProcess()));
}

}  // namespace
}  // namespace velantrix
