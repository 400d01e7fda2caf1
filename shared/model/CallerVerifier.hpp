#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/CodeIdentity.hpp"

namespace velantrix {

// The one check both services run on a new peer before reading anything from it: the peer must be
// a program of this product (by identifier) and, when this program has a team, of the same team.
struct CallerVerifier {
    static constexpr std::string_view trustedIdentifierPrefix = "morvane.velantrix";
    // {"VelantrixDaemon", "VelantrixHelper"}, built once on first use.
    static const std::set<std::string>& trustedIdentifiers();

    // Reads the peer's identity first, then the verifier's own, both afresh; never throws. Every
    // other process that holds the peer's end of the connection must pass the same rules; a peer
    // whose other holders cannot all be found within the limits is not trusted.
    static bool isTrusted(const CodeIdentitySource& source, const PeerProcess& peer,
                          const HolderSearchLimits& limits = {}) {
        return !refusal(source, peer, limits);
    }
    // The rules on two identities already read.
    static bool isTrusted(const CodeIdentity& peer, const CodeIdentity& own) {
        return !refusal(peer, own);
    }

    // The same checks, saying what they found about a peer that is not trusted ("its program sh
    // is neither VelantrixDaemon nor VelantrixHelper"); absent when it is trusted.
    static std::optional<std::string> refusal(const CodeIdentitySource& source,
                                              const PeerProcess& peer,
                                              const HolderSearchLimits& limits = {});
    static std::optional<std::string> refusal(const CodeIdentity& peer, const CodeIdentity& own);
};

}  // namespace velantrix
