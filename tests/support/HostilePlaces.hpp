#pragma once

#include <string>

namespace velantrix::testing {

// What another local user (here "nobody") can leave where a program of ours will look: folders
// of their own or open to everyone, links to our files, pipes.
struct HostilePlaces {
    static constexpr unsigned nobody = 65534;

    // Whether this process may give files away (root): tests of another owner need it.
    static bool canGiveAway();
    // Gives the file or folder (not a link's target) to "nobody"; throws when that fails.
    static void giveToNobody(const std::string& path);
    // Sets the permission bits; throws when that fails.
    static void setMode(const std::string& path, unsigned mode);
    // The permission bits of path itself (a link is not followed).
    static unsigned modeOf(const std::string& path);
    // A named pipe at path; throws when it cannot be made.
    static void makePipe(const std::string& path);
    // A symbolic link at path to target; throws when it cannot be made.
    static void makeLink(const std::string& target, const std::string& path);
};

}  // namespace velantrix::testing
