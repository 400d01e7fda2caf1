#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velantrix::testing {

// One way an existing folder of the user's is made untrustworthy, and what a refusal of it says.
struct SpoiledFolder {
    const char* what;
    bool needsAnotherOwner;
    void (*spoil)(const std::string& folder);
    std::string problem;

    friend void PrintTo(const SpoiledFolder& folder, std::ostream* out) { *out << folder.what; }
};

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

    // The folder given to "nobody" (needsAnotherOwner), opened to everyone (0777), and moved
    // aside (to its path + ".real") for a symbolic link to it: whatever was in it is still
    // reached through the path.
    static std::vector<SpoiledFolder> spoiledFolders();
};

}  // namespace velantrix::testing
