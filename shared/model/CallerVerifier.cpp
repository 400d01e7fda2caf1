/*
 * Decides whether the process at the other end of a connection may be served, and gives a reason
 * when it may not. The two-identity refusal holds the rules: an identifier is required, the team
 * must match this program's team when this program has one, and the identifier must carry the
 * product prefix or be one of the two named programs. The source-based refusal reads the
 * identities and applies those rules to the peer and to every other holder of its connection. It
 * turns any exception into a refusal.
 */
#include "shared/model/CallerVerifier.hpp"

#include <exception>

namespace velantrix {

const std::set<std::string>& CallerVerifier::trustedIdentifiers() {
    static const std::set<std::string> identifiers{"VelantrixDaemon", "VelantrixHelper"};
    return identifiers;
}

std::optional<std::string> CallerVerifier::refusal(const CodeIdentity& peer,
                                                   const CodeIdentity& own) {
    if (!peer.identifier)
        return "its program could not be identified (it ended, is traced, runs in another "
               "namespace or runs code from another owner's files)";
    const std::string& id = *peer.identifier;
    if (own.team && !peer.team)
        return "its program " + id +
               " is not a file that only its owner can change, in a folder of that owner";
    if (own.team && *peer.team != *own.team)
        return "its program " + id + " belongs to uid " + *peer.team + ", not to uid " + *own.team +
               " as this one does";
    // rfind from position 0 tests for the prefix. An identifier that begins with it passes, and
    // any other passes only if it is in the named set, so "sh" is refused.
    if (id.rfind(trustedIdentifierPrefix, 0) != 0 && trustedIdentifiers().count(id) == 0)
        return "its program " + id + " is neither VelantrixDaemon nor VelantrixHelper";
    return std::nullopt;
}

std::optional<std::string> CallerVerifier::refusal(const CodeIdentitySource& source,
                                                   const PeerProcess& peer,
                                                   const HolderSearchLimits& limits) {
    try {
        const CodeIdentity peerIdentity = source.identityOf(peer);
        if (!peerIdentity.identifier)
            return refusal(peerIdentity, {});
        CodeIdentity own = source.ownIdentity();
        // Without an identifier of its own the verifier's team counts as absent.
        if (!own.identifier)
            own.team.reset();
        if (auto why = refusal(peerIdentity, own))
            return why;
        // Whoever else holds the peer's end of the connection speaks through it as well.
        const OtherHolders holders = source.otherHoldersOf(peer, limits);
        if (holders.unknownBecause)
            return "the other processes that hold its connection could not be found: " +
                   *holders.unknownBecause;
        for (const CodeIdentity& holder : holders.identities)
            if (auto why = refusal(holder, own))
                return "another process holds its connection: " + *why;
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string("the check failed: ") + e.what();
    } catch (...) {
        return "the check failed";
    }
}

}  // namespace velantrix
