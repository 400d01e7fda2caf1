#include "shared/model/CallerVerifier.hpp"

namespace velantrix {

const std::set<std::string>& CallerVerifier::trustedIdentifiers() {
    static const std::set<std::string> identifiers{"VelantrixDaemon", "VelantrixHelper"};
    return identifiers;
}

bool CallerVerifier::isTrusted(const CodeIdentity& peer, const CodeIdentity& own) {
    if (!peer.identifier)
        return false;
    if (own.team && (!peer.team || *peer.team != *own.team))
        return false;
    const std::string& id = *peer.identifier;
    return id.rfind(trustedIdentifierPrefix, 0) == 0 || trustedIdentifiers().count(id) != 0;
}

bool CallerVerifier::isTrusted(const CodeIdentitySource& source, const PeerProcess& peer) {
    try {
        CodeIdentity peerIdentity = source.identityOf(peer);
        if (!peerIdentity.identifier)
            return false;
        CodeIdentity own = source.ownIdentity();
        // Without an identifier of its own the verifier's team counts as absent.
        if (!own.identifier)
            own.team.reset();
        if (!isTrusted(peerIdentity, own))
            return false;
        // Whoever else holds the peer's end of the connection speaks through it as well.
        const auto holders = source.otherHoldersOf(peer);
        if (!holders)
            return false;
        for (const CodeIdentity& holder : *holders)
            if (!isTrusted(holder, own))
                return false;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace velantrix
