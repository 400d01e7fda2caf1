#include <gtest/gtest.h>

#include "shared/model/CallerVerifier.hpp"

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
    CodeIdentity identityOf(const PeerProcess&) const override { throw std::runtime_error("x"); }
    CodeIdentity ownIdentity() const override { return {}; }
};

TEST(CallerVerifierTest, ReadsThePeerFirstThenItselfAfreshOnEveryCall) {
    FixedSource source({"VelantrixDaemon", "0"}, {"VelantrixHelper", "0"});
    PeerProcess peer;
    EXPECT_TRUE(CallerVerifier::isTrusted(source, peer));
    EXPECT_TRUE(CallerVerifier::isTrusted(source, peer));
    EXPECT_EQ(source.order, "peer own peer own ");

    FixedSource unknownPeer({none, none}, {"VelantrixHelper", "0"});
    EXPECT_FALSE(CallerVerifier::isTrusted(unknownPeer, peer));
    EXPECT_FALSE(CallerVerifier::isTrusted(ThrowingSource(), peer));
}

TEST(CallerVerifierTest, AnOwnTeamWithoutAnOwnIdentifierCountsAsAbsent) {
    FixedSource source({"VelantrixDaemon", "1000"}, {none, "0"});
    EXPECT_TRUE(CallerVerifier::isTrusted(source, PeerProcess()));
}

}  // namespace
}  // namespace velantrix
