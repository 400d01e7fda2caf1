/*
 * Exercises PrivateFolder, FolderRefused and userRuntimeDirectory against the places HostilePlaces
 * builds. refusalOf turns a thrown refusal into a value, so each table-driven case can compare the
 * refused path, the problem text and what() exactly, and can then confirm that nothing was changed
 * or created. Other tests cover folders made at 0700 and files made at 0600 whatever the umask,
 * file names that stand as links, pipes or folders, exclusive locks, and a checked folder that was
 * swapped afterwards. A final test reads XDG_RUNTIME_DIR through ScopedEnv.
 */
#include "platform/PrivateFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/AppendOnlyFile.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/testing/ScopedUmask.hpp"
#include "tests/support/HostilePlaces.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

namespace fs = std::filesystem;
using testing::HostilePlaces;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::SpoiledFolder;
using testing::TempDir;

// Gives the effective uid as decimal text, the form the "not by uid" refusal message uses.
std::string ownUid() {
    return std::to_string(::geteuid());
}

// Runs the call and gives the refusal it throws, or absent.
std::optional<FolderRefused> refusalOf(const std::function<void()>& call) {
    // Only FolderRefused is caught, so any other exception escapes and fails the test instead of
    // reading as "not refused".
    try {
        call();
    } catch (const FolderRefused& refused) {
        return refused;
    }
    return std::nullopt;
}

bool isEmptyFolder(const std::string& path) {
    std::error_code error;
    // Also counts a missing path or a non-folder as empty, so the after-checks hold for places
    // that were never made; the error_code overloads keep a vanished path from throwing.
    return !fs::is_directory(path, error) || fs::is_empty(path, error);
}

TEST(PrivateFolder, RefusesEveryFolderThatIsNotTheUsersOwnAndLeavesItAsItIs) {
    struct Case {
        const char* what;
        // Set when building the case needs a chown to another user; such cases are skipped where
        // HostilePlaces::canGiveAway() is false.
        bool needsAnotherOwner;
        // Builds the place at path (in the test's folder dir) and gives the path to open.
        std::function<std::string(const TempDir& dir)> build;
        std::string problem;
    };
    // The mode is set after create_directory, so the umask has no say in the mode the case starts
    // with.
    auto folderWithMode = [](unsigned mode) {
        return [mode](const TempDir& dir) {
            const std::string path = dir.str() + "/Velantrix";
            fs::create_directory(path);
            HostilePlaces::setMode(path, mode);
            return path;
        };
    };
    // Problem texts are matched exactly and print the mode in octal with four digits: mode 01777
    // gives "mode 1777" and 0770 gives "mode 0770". The path under a plain file fails at the
    // system and carries its error text.
    std::vector<Case> cases = {
        {"shared like /tmp", false, folderWithMode(01777),
         "writable by group or others (mode 1777)"},
        {"open to its group", false, folderWithMode(0770),
         "writable by group or others (mode 0770)"},
        {"a dangling link", false,
         [](const TempDir& dir) {
             // The target "elsewhere" is never made, so the link dangles; the check on "elsewhere"
             // after open shows the open did not create it through the link.
             HostilePlaces::makeLink(dir.str() + "/elsewhere", dir.str() + "/Velantrix");
             return dir.str() + "/Velantrix";
         },
         "a symbolic link"},
        {"a plain file", false, [](const TempDir& dir) { return dir.write("Velantrix", "x"); },
         "not a folder"},
        {"below a plain file", false,
         [](const TempDir& dir) { return dir.write("data", "x") + "/Velantrix"; },
         "cannot be opened: Not a directory"},
        {"a relative path", false, [](const TempDir&) { return std::string("data/Velantrix"); },
         "not an absolute path"},
    };
    // And the ways an existing folder of the user's is spoiled.
    for (const SpoiledFolder& spoiled : HostilePlaces::spoiledFolders()) {
        cases.push_back({spoiled.what, spoiled.needsAnotherOwner,
                         [spoil = spoiled.spoil](const TempDir& dir) {
                             // Each spoiled case starts from a folder of the user's at 0700, so
                             // only the spoil call can be the reason it is refused.
                             const std::string path = dir.str() + "/Velantrix";
                             fs::create_directory(path);
                             HostilePlaces::setMode(path, 0700);
                             spoil(path);
                             return path;
                         },
                         spoiled.problem});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsAnotherOwner && !HostilePlaces::canGiveAway())
            continue;
        TempDir dir;
        const std::string path = c.build(dir);
        // symlink_status makes a dangling link count as there, so its mode and emptiness are
        // checked too.
        const bool there = fs::exists(fs::symlink_status(path));
        // The mode before open is kept to prove that a refused open did not chmod the place.
        const unsigned modeBefore = there ? HostilePlaces::modeOf(path) : 0;
        const auto refused = refusalOf([&] { PrivateFolder::open(path); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->path(), path);
        EXPECT_EQ(refused->problem(), c.problem);
        // what() joins the path and the problem with ": ".
        EXPECT_EQ(std::string(refused->what()), path + ": " + c.problem);
        if (there) {
            EXPECT_EQ(HostilePlaces::modeOf(path), modeBefore);
            EXPECT_TRUE(isEmptyFolder(path));
        }
        // Whether or not a case makes "Velantrix.real", the refused open must leave that name
        // empty or absent.
        EXPECT_TRUE(isEmptyFolder(dir.str() + "/Velantrix.real"));
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    }
}

TEST(PrivateFolder, AMissingFolderIsRefusedWhenItIsNotToBeMade) {
    TempDir dir;
    const auto refused =
        refusalOf([&] { PrivateFolder::open(dir.str() + "/none", {.create = false}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->problem(), "missing");
    EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

TEST(PrivateFolder, MakesEveryMissingFolderUsableAndPrivateWhateverTheUmask) {
    // Umask 0777 would leave a folder made by mkdir alone at mode 0700 & ~0777 = 0; expecting 0700
    // shows that every created level gets its mode set explicitly.
    for (const unsigned umask : {022u, 0777u}) {
        SCOPED_TRACE(umask);
        TempDir dir;
        fs::create_directory(dir.path() / "shared");
        HostilePlaces::setMode(dir.str() + "/shared", 0755);
        const std::string path = dir.str() + "/shared/.local/share/Velantrix";
        {
            const ScopedUmask mask(umask);
            EXPECT_EQ(PrivateFolder::open(path).path(), path);
            // A trailing slash is dropped from path(), and opening a folder that already exists
            // succeeds.
            EXPECT_EQ(PrivateFolder::open(path + "/").path(), path) << "there already: fine";
        }
        // An existing parent keeps its 0755; only the levels open creates become 0700.
        EXPECT_EQ(HostilePlaces::modeOf(dir.str() + "/shared"), 0755u) << "not ours to change";
        EXPECT_EQ(HostilePlaces::modeOf(dir.str() + "/shared/.local"), 0700u);
        EXPECT_EQ(HostilePlaces::modeOf(dir.str() + "/shared/.local/share"), 0700u);
        EXPECT_EQ(HostilePlaces::modeOf(path), 0700u);
    }
}

TEST(PrivateFolder, TakesGroupAndOtherAccessOffAFolderOfTheUsersUnlessAskedNotTo) {
    // Group and other bits are removed and owner bits are never added: 0755 and 0711 both give
    // 0700, while 0500 stays 0500.
    const std::pair<unsigned, unsigned> cases[] = {
        {0755, 0700}, {0750, 0700}, {0711, 0700}, {0700, 0700}, {0500, 0500}};
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        TempDir dir;
        const std::string path = dir.str() + "/Velantrix";
        fs::create_directory(path);
        HostilePlaces::setMode(path, before);
        // makePrivate = false leaves the mode as found; the plain open after it applies the
        // change.
        PrivateFolder::open(path, {.create = true, .makePrivate = false});
        EXPECT_EQ(HostilePlaces::modeOf(path), before);
        PrivateFolder::open(path);
        EXPECT_EQ(HostilePlaces::modeOf(path), after);
    }
}

TEST(PrivateFolder, ASubfolderIsCheckedAndMadeLikeTheFolder) {
    TempDir dir;
    const PrivateFolder folder = PrivateFolder::open(dir.str() + "/Velantrix");
    {
        const ScopedUmask mask(0777);
        EXPECT_EQ(folder.subfolder("run").path(), dir.str() + "/Velantrix/run");
    }
    EXPECT_EQ(HostilePlaces::modeOf(dir.str() + "/Velantrix/run"), 0700u);
    // The link points at a real folder (the test's own), yet it is still refused as a link.
    HostilePlaces::makeLink(dir.str(), dir.str() + "/Velantrix/linked");
    const auto refused = refusalOf([&] { folder.subfolder("linked"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->problem(), "a symbolic link");
}

// What another user may have left at a file's name before the user's folder was theirs (or the
// user did by hand): whatever it is, nothing outside the folder is read, written or waited for.
TEST(PrivateFolder, NeverFollowsNorWaitsOnWhatStandsAtAFilesName) {
    struct Case {
        const char* what;
        std::function<void(const std::string& at, const std::string& victim)> build;
        // True where writeFile is expected to replace the thing at the name with a regular file,
        // and false where it must throw instead.
        bool writeReplacesIt;
    };
    const Case cases[] = {
        {"a link to a file of the user's",
         [](const std::string& at, const std::string& victim) {
             HostilePlaces::makeLink(victim, at);
         },
         true},
        {"a dangling link to where a file of the user's would go",
         [](const std::string& at, const std::string& victim) {
             fs::remove(victim);
             HostilePlaces::makeLink(victim, at);
         },
         true},
        {"a pipe", [](const std::string& at, const std::string&) { HostilePlaces::makePipe(at); },
         true},
        {"a folder with something in it",
         [](const std::string& at, const std::string&) { fs::create_directories(at + "/inside"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The victim is the file a followed link would read or overwrite; its content is compared
        // again at the end.
        const std::string victim = dir.write("home/.profile", "export PATH\n");
        const PrivateFolder folder = PrivateFolder::open(dir.str() + "/Velantrix");
        const std::string at = folder.pathOf("state.json");
        c.build(at, victim);
        // In the dangling-link case the victim was removed, so the write must not create it
        // through the link.
        const bool victimThere = fs::exists(victim);

        EXPECT_FALSE(folder.readFile("state.json", 1 << 20));
        // Something stands at the name, so contains is true even though reading it yields nothing.
        EXPECT_TRUE(folder.contains("state.json"));
        try {
            AppendOnlyFile file(folder, "state.json");
            ADD_FAILURE() << "opened for appending";
        } catch (const std::exception&) {
        }
        // A name that cannot be locked throws system_error; a false result is kept for a lock that
        // another holder has.
        EXPECT_THROW(folder.lockExclusively("state.json"), std::system_error);
        try {
            folder.writeFile("state.json", "{}", false);
            EXPECT_TRUE(c.writeReplacesIt);
            // symlink_status shows the name itself became a regular file, rather than the write
            // passing through a link.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(testing::readFile(at), "{}");
            EXPECT_EQ(HostilePlaces::modeOf(at), 0600u);
        } catch (const std::system_error& error) {
            EXPECT_FALSE(c.writeReplacesIt) << error.what();
            // When the write throws, the folder and its contents stay in place.
            EXPECT_TRUE(fs::exists(at + "/inside"));
        }
        if (victimThere)
            EXPECT_EQ(testing::readFile(victim), "export PATH\n");
        else
            EXPECT_FALSE(fs::exists(victim));
        // Only the one name may remain, so any temporary used for the write must be gone.
        for (const auto& entry : fs::directory_iterator(folder.path()))
            EXPECT_EQ(entry.path().filename(), "state.json") << "no temporary file left";
    }
}

TEST(PrivateFolder, APipeWithAReaderIsNoFileToAppendTo) {
    TempDir dir;
    const PrivateFolder folder = PrivateFolder::open(dir.str() + "/Velantrix");
    HostilePlaces::makePipe(folder.pathOf("events.log"));
    // A non-blocking read-only open of a FIFO returns at once without a writer; once a reader is
    // there, an open for writing would not fail for lack of one, so AppendOnlyFile must refuse the
    // pipe by its file type.
    const int reader = ::open(folder.pathOf("events.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    try {
        AppendOnlyFile file(folder, "events.log");
        ADD_FAILURE() << "opened a pipe for appending";
    } catch (const std::runtime_error& error) {
        // The exact message for anything that is not a regular file.
        EXPECT_EQ(std::string(error.what()), "not a regular file");
    }
    ::close(reader);
}

TEST(PrivateFolder, FilesItMakesAreTheUsersAloneWhateverTheUmask) {
    TempDir dir;
    const PrivateFolder folder = PrivateFolder::open(dir.str() + "/Velantrix");
    // older.json is made outside PrivateFolder at 0644, to show that rewriting it brings it to
    // 0600.
    dir.write("Velantrix/older.json", "{}");
    HostilePlaces::setMode(folder.pathOf("older.json"), 0644);
    {
        // Under umask 0777 a mode taken from the create call alone would be 0; each file must
        // still end up 0600.
        const ScopedUmask mask(0777);
        folder.writeFile("state.json", "{\"paused\":false}");
        folder.writeFile("older.json", "{\"paused\":true}", false);
        AppendOnlyFile log(folder, "events.log");
        log.append("line\n");
        EXPECT_TRUE(folder.lockExclusively("daemon.lock"));
    }
    for (const char* name : {"state.json", "older.json", "events.log", "daemon.lock"})
        EXPECT_EQ(HostilePlaces::modeOf(folder.pathOf(name)), 0600u) << name;
    EXPECT_EQ(folder.readFile("older.json", 100), "{\"paused\":true}");
    EXPECT_EQ(folder.readFile("events.log", 100), "line\n");
}

// The lock is the kernel's: one holder at a time, however the folder was opened, until the holder
// lets it go.
TEST(PrivateFolder, AFileLockHasOneHolderAtATimeUntilItIsLetGo) {
    TempDir dir;
    const PrivateFolder folder = PrivateFolder::open(dir.str() + "/Velantrix");
    const PrivateFolder again = PrivateFolder::open(dir.str() + "/Velantrix");
    // The lock result is held in an optional so that reset() can later drop it.
    auto held = std::make_optional(folder.lockExclusively("daemon.lock"));
    ASSERT_TRUE(*held);
    // A second try from the same process and the same folder is refused too, so holding is not
    // judged per process.
    EXPECT_FALSE(folder.lockExclusively("daemon.lock"));
    EXPECT_FALSE(again.lockExclusively("daemon.lock"));
    // Locks are per name: another name can be locked while daemon.lock is held.
    EXPECT_TRUE(folder.lockExclusively("other.lock"));

    // Moving the lock out of the optional and then destroying the moved-from object must not
    // release it.
    std::optional<HeldFileLock> moved = std::move(**held);
    held.reset();
    EXPECT_FALSE(again.lockExclusively("daemon.lock")) << "a moved lock is still held";
    moved.reset();
    EXPECT_TRUE(again.lockExclusively("daemon.lock"));
}

// A folder moved aside and replaced after it was checked redirects nothing: files and socket
// connections still reach the folder that was checked.
TEST(PrivateFolder, WhatWasCheckedIsWhatIsUsedEvenWhenTheFolderIsSwappedAfterwards) {
    TempDir dir;
    const std::string path = dir.str() + "/Velantrix";
    const PrivateFolder folder = PrivateFolder::open(path);
    const LocalListenResult checked = listenOnOwnerOnlyPath(path + "/cli.sock", 4);
    ASSERT_GE(checked.fd, 0);
    // Renaming the checked folder and making a new one at the same path plants a second cli.sock
    // where the first one was.
    fs::rename(path, dir.str() + "/moved");
    fs::create_directory(path);
    const LocalListenResult planted = listenOnOwnerOnlyPath(path + "/cli.sock", 4);
    ASSERT_GE(planted.fd, 0);

    folder.writeFile("state.json", "{}");
    EXPECT_TRUE(fs::exists(dir.path() / "moved" / "state.json"));
    // The write goes to the renamed folder, the one that was checked, and nothing appears at the
    // path.
    EXPECT_FALSE(fs::exists(path + "/state.json"));

    // Non-blocking listeners make accept on the socket with no connection fail at once rather than
    // hang.
    for (const int listening : {checked.fd, planted.fd})
        ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
    LocalStreamSocket client;
    ASSERT_EQ(client.open().value, 0);
    // The address from socketAddress must reach the checked socket even though the path now names
    // the planted one.
    ASSERT_EQ(client.connect(folder.socketAddress("cli.sock")).value, 0);
    const SystemCallResult atChecked = acceptWaitingConnection(checked.fd);
    const SystemCallResult atPlanted = acceptWaitingConnection(planted.fd);
    EXPECT_GE(atChecked.value, 0);
    EXPECT_LT(atPlanted.value, 0);
    closeDescriptor(static_cast<int>(atChecked.value));
    closeDescriptor(checked.fd);
    closeDescriptor(planted.fd);
}

TEST(UserRuntimeDirectory, IsTakenOnlyWhenItIsTheUsersOwnAndNeverChanged) {
    TempDir dir;
    const std::string own = dir.str() + "/own";
    fs::create_directory(own);
    HostilePlaces::setMode(own, 0700);
    const std::string shared = dir.str() + "/shared";
    fs::create_directory(shared);
    HostilePlaces::setMode(shared, 01777);
    const std::string readable = dir.str() + "/readable";
    fs::create_directory(readable);
    HostilePlaces::setMode(readable, 0755);
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> path;
        std::optional<std::string> problem;
    };
    // An unset, empty or relative value gives neither a path nor a refusal; 0755 is accepted
    // because only write access for group or others is refused.
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"run/user", std::nullopt, std::nullopt},
        {own, own, std::nullopt},
        {readable, readable, std::nullopt},
        {shared, std::nullopt, "writable by group or others (mode 1777)"},
        {dir.str() + "/missing", std::nullopt, "missing"},
    };
    if (HostilePlaces::canGiveAway()) {
        const std::string theirs = dir.str() + "/theirs";
        fs::create_directory(theirs);
        HostilePlaces::setMode(theirs, 0700);
        HostilePlaces::giveToNobody(theirs);
        // The message names the folder's owner first and the user's own uid second.
        cases.push_back({theirs, std::nullopt, "owned by uid 65534, not by uid " + ownUid()});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // ScopedEnv sets the variable for this case, or unsets it when the value is absent.
        const ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
        const RuntimeDirectory found = userRuntimeDirectory();
        EXPECT_EQ(found.path, c.path);
        EXPECT_EQ(found.refused ? std::optional(found.refused->problem()) : std::nullopt,
                  c.problem);
    }
    // Unlike PrivateFolder::open, userRuntimeDirectory does not take group or other access off the
    // folder.
    EXPECT_EQ(HostilePlaces::modeOf(readable), 0755u) << "the session's folder is not ours";
    // A missing runtime folder is refused and never made.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace velantrix
