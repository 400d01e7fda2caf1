/*
 * Answers whether a uid's account gets a named group at login. It looks up the account by uid, the
 * group by name, then the account's login group list, and checks for the group's id in that list.
 * Each lookup's buffer grows while the C library answers ERANGE. A failed lookup leaves the answer
 * at its default; only a missing group or a completed group list sets it.
 */
#include "platform/linux/NameServiceGroupDatabase.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velantrix {

namespace {

// Room for one entry's strings: what the system suggests, grown while the lookup asks for more,
// up to a bound no real entry comes near.
constexpr std::size_t kMostEntryBytes = 1u << 20;

std::size_t firstBufferSize(int name) {
    const long suggested = ::sysconf(name);
    // sysconf gives -1 when the system sets no size, and 4096 is then the first size.
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
}

}  // namespace

GroupListing NameServiceGroupDatabase::listing(std::uint32_t uid, const std::string& group) const {
    GroupListing result;

    passwd account{};
    passwd* found = nullptr;
    std::vector<char> accountBuffer(firstBufferSize(_SC_GETPW_R_SIZE_MAX));
    int error = 0;
    // From 4096 the buffer doubles eight times to 1 MiB; an ERANGE at that size ends the loop with
    // the error still set.
    while ((error = ::getpwuid_r(uid, &account, accountBuffer.data(), accountBuffer.size(),
                                 &found)) == ERANGE &&
           accountBuffer.size() < kMostEntryBytes)
        accountBuffer.resize(accountBuffer.size() * 2);
    if (error != 0 || found == nullptr)
        return result;
    result.userName = account.pw_name;

    ::group entry{};
    ::group* groupFound = nullptr;
    std::vector<char> groupBuffer(firstBufferSize(_SC_GETGR_R_SIZE_MAX));
    while ((error = ::getgrnam_r(group.c_str(), &entry, groupBuffer.data(), groupBuffer.size(),
                                 &groupFound)) == ERANGE &&
           groupBuffer.size() < kMostEntryBytes)
        groupBuffer.resize(groupBuffer.size() * 2);
    // A failed group lookup returns with userName already filled in but the answer left at its
    // default.
    if (error != 0)
        return result;
    if (groupFound == nullptr) {
        result.answer = GroupListing::Answer::notListed;
        return result;
    }
    const gid_t wanted = entry.gr_gid;

    // The groups a login of the account gets; the count grows to what the lookup says it needs.
    std::vector<gid_t> groups(64);
    // After eight refused attempts the answer stays at its default.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        // getgrouplist returns -1 when the array is too small and writes the count it needs.
        if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            result.answer = std::find(groups.begin(), groups.end(), wanted) != groups.end()
                                ? GroupListing::Answer::listed
                                : GroupListing::Answer::notListed;
            return result;
        }
        // If the needed count is no larger than the array, the array is doubled instead.
        if (count <= static_cast<int>(groups.size()))
            groups.resize(groups.size() * 2);
        else
            groups.resize(static_cast<std::size_t>(count));
    }
    return result;
}

}  // namespace velantrix
