#pragma once

#include <cstdint>
#include <string>

namespace velantrix {

// What the system's user and group databases say of one user and one group.
struct GroupListing {
    enum class Answer {
        // A login gives the user the group: it is the user's primary group, or lists the user.
        listed,
        // A login does not (also where no group of that name exists).
        notListed,
        // The databases could not say: no account has the uid, or a lookup failed.
        unknown,
    };
    Answer answer = Answer::unknown;
    // The user's login name; empty where no account has the uid.
    std::string userName;

    bool operator==(const GroupListing&) const = default;
};

// The system's user and group databases, as a login reads them to give a user its groups. What
// they say is what an administrator set (`usermod -aG`), whatever groups a process of the user
// was started with.
class GroupDatabase {
  public:
    virtual ~GroupDatabase() = default;
    // Whether the databases list the user uid in the named group. May wait for the name service
    // (files, or a directory service); safe from any thread.
    virtual GroupListing listing(std::uint32_t uid, const std::string& group) const = 0;
};

}  // namespace velantrix
