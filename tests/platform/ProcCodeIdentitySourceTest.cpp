#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ProcessExit.hpp"
#include "platform/linux/ProcCodeIdentitySource.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/ProcessTracer.hpp"
#include "platform/testing/TestListener.hpp"
#include "shared/model/CallerVerifier.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = std::string(VELANTRIX_BINARY_DIR) + "/tests/velantrix_ipc_probe";

// A copy of the probe program, started so that it connects to a listening socket and stays
// until its input closes.
class ConnectedPeer {
  public:
    ConnectedPeer(const std::string& executable, const std::string& socketPath,
                  TestListener& listener)
        : listener_(listener),
          program_(executable, {executable, "raw", socketPath}),
          fd_(listener.accept()) {}
    ~ConnectedPeer() {
        finish();
        listener_.closeAccepted(fd_);
    }
    int fd() const { return fd_; }
    // Lets the peer exit and waits for it.
    void finish() { program_.finish(); }

  private:
    TestListener& listener_;
    ChildProgram program_;
    int fd_ = -1;
};

// A tmpfs mounted nosuid on a folder for as long as the object lives, as users' own mounts are
// (mounting needs root).
class NosuidTmpfs {
  public:
    explicit NosuidTmpfs(std::string at) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = run({"/bin/mount", "-t", "tmpfs", "-o", "nosuid,size=256m", "tmpfs", at_}) == 0;
    }
    ~NosuidTmpfs() {
        if (mounted_)
            run({"/bin/umount", "-l", at_});
    }
    NosuidTmpfs(const NosuidTmpfs&) = delete;
    NosuidTmpfs& operator=(const NosuidTmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    static int run(const std::vector<std::string>& words) {
        return ConversingProgram(words[0], words).wait().exitStatus;
    }
    std::string at_;
    bool mounted_ = false;
};

class ProcCodeIdentitySourceTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string socketPath = dir.str() + "/peer.sock";
    TestListener listener{socketPath};
    ProcCodeIdentitySource source;

    // Copies the probe into folder/name with the given modes.
    std::string install(const std::string& folder, const std::string& name,
                        unsigned folderMode = 0755, unsigned fileMode = 0755) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(folderMode));
        const std::string path = folder + "/" + name;
        fs::copy_file(kProbe, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms(fileMode));
        return path;
    }
};

// The verifier's own side fixed, the peer's read for real.
class RealPeerSource final : public CodeIdentitySource {
  public:
    explicit RealPeerSource(CodeIdentity own) : own_(std::move(own)) {}
    CodeIdentity identityOf(const PeerProcess& peer) const override {
        return real_.identityOf(peer);
    }
    CodeIdentity ownIdentity() const override { return own_; }
    OtherHolders otherHoldersOf(const PeerProcess& peer,
                                const HolderSearchLimits& limits) const override {
        return real_.otherHoldersOf(peer, limits);
    }

  private:
    ProcCodeIdentitySource real_;
    CodeIdentity own_;
};

TEST_F(ProcCodeIdentitySourceTest, CopyNamedVelantrixDaemonIsAdmittedSameProgramOtherNameIsNot) {
    const std::string uid = std::to_string(realUserId());
    const std::string daemon = install(dir.str() + "/bin", "VelantrixDaemon");
    const std::string other = install(dir.str() + "/bin", "NotVelantrix");
    RealPeerSource verifier(CodeIdentity{"VelantrixHelper", uid});

    ConnectedPeer good(daemon, socketPath, listener);
    PeerProcess goodPeer = PeerProcess::ofSocket(good.fd());
    EXPECT_GT(goodPeer.pid(), 0);
    EXPECT_EQ(source.identityOf(goodPeer), (CodeIdentity{"VelantrixDaemon", uid}));
    EXPECT_TRUE(CallerVerifier::isTrusted(verifier, goodPeer));

    ConnectedPeer bad(other, socketPath, listener);
    PeerProcess badPeer = PeerProcess::ofSocket(bad.fd());
    EXPECT_EQ(source.identityOf(badPeer), (CodeIdentity{"NotVelantrix", uid}));
    EXPECT_FALSE(CallerVerifier::isTrusted(verifier, badPeer));
}

TEST_F(ProcCodeIdentitySourceTest, TeamIsTheOwnerOnlyWhenNeitherFileNorFolderIsWritableByOthers) {
    const std::string uid = std::to_string(realUserId());
    struct Case {
        const char* folder;
        unsigned folderMode;
        unsigned fileMode;
        bool folderOfAnotherUser;
        bool hasTeam;
    };
    const Case cases[] = {
        {"sealed", 0755, 0755, false, true},
        {"group-writable-file", 0755, 0775, false, false},
        {"world-writable-file", 0755, 0757, false, false},
        {"group-writable-folder", 0775, 0755, false, false},
        {"world-writable-folder", 0757, 0755, false, false},
        {"folder-of-another-user", 0755, 0755, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string exe =
            install(dir.str() + "/" + c.folder, "VelantrixDaemon", c.folderMode, c.fileMode);
        if (c.folderOfAnotherUser) {
            ASSERT_EQ(::chown((dir.str() + "/" + c.folder).c_str(), realUserId() + 1, -1), 0);
        }
        ConnectedPeer peer(exe, socketPath, listener);
        CodeIdentity identity = source.identityOf(PeerProcess::ofSocket(peer.fd()));
        // This test program has a team of its own: a peer whose code anyone else could change
        // has no identity at all then.
        ASSERT_TRUE(source.ownIdentity().team);
        const CodeIdentity expected =
            c.hasTeam ? CodeIdentity{"VelantrixDaemon", uid} : CodeIdentity{};
        EXPECT_EQ(identity, expected);
        // The same where openat2 is refused and folders are opened one name at a time.
        const ProcCodeIdentitySource walking("/proc", InRootResolution::walk);
        EXPECT_EQ(walking.identityOf(PeerProcess::ofSocket(peer.fd())), expected);
        // A peer without a team passes only a verifier that has none either.
        RealPeerSource verifier(CodeIdentity{"VelantrixHelper", uid});
        EXPECT_EQ(CallerVerifier::isTrusted(verifier, PeerProcess::ofSocket(peer.fd())), c.hasTeam);
    }
}

TEST_F(ProcCodeIdentitySourceTest, RemovedExecutableKeepsItsNameAndAnExitedPeerHasNoIdentity) {
    const std::string exe = install(dir.str() + "/bin", "VelantrixDaemon");
    ConnectedPeer peer(exe, socketPath, listener);
    PeerProcess process = PeerProcess::ofSocket(peer.fd());
    fs::remove(exe);
    EXPECT_EQ(source.identityOf(process).identifier, "VelantrixDaemon");

    peer.finish();
    EXPECT_FALSE(process.isAlive());
    EXPECT_EQ(source.identityOf(process), CodeIdentity{});
    RealPeerSource verifier(CodeIdentity{"VelantrixHelper", std::nullopt});
    EXPECT_FALSE(CallerVerifier::isTrusted(verifier, process));
}

// A program built without PIE runs at low addresses, which the process's map list writes
// zero-padded ("00409000-0067f000") while its folder of mapped files names them without
// ("409000-67f000"). After an update removed its file, the mapping can only be looked at there.
TEST_F(ProcCodeIdentitySourceTest, AProgramBuiltWithoutPieKeepsItsIdentityAfterItsFileWasRemoved) {
    ASSERT_TRUE(source.ownIdentity().team);
    const std::string uid = std::to_string(realUserId());
    fs::create_directories(dir.str() + "/bin");
    fs::permissions(dir.str() + "/bin", fs::perms(0755));
    const std::string daemon = dir.str() + "/bin/VelantrixDaemon";
    fs::copy_file(kProbe + "_nopie", daemon);
    ConnectedPeer peer(daemon, socketPath, listener);
    PeerProcess process = PeerProcess::ofSocket(peer.fd());
    std::ifstream maps("/proc/" + std::to_string(process.pid()) + "/maps");
    std::string first;
    std::getline(maps, first);
    ASSERT_EQ(first.rfind("00", 0), 0u) << "not loaded at a low address: " << first;

    fs::remove(daemon);
    EXPECT_EQ(source.identityOf(process), (CodeIdentity{"VelantrixDaemon", uid}));
}

// A process connects, forks, and execs a trusted program, while its child (another program)
// keeps the connection and would do the talking.
TEST_F(ProcCodeIdentitySourceTest, AConnectionAlsoHeldByAnUntrustedProgramIsRefused) {
    const std::string uid = std::to_string(realUserId());
    const std::string daemon = install(dir.str() + "/bin", "VelantrixDaemon");
    const std::string attacker = install(dir.str() + "/bin", "Attacker");
    ConversingProgram attack(attacker, {attacker, "forkexec", socketPath, daemon, "wait"});
    ASSERT_EQ(attack.readLine().rfind("holder ", 0), 0u);
    const int fd = listener.accept();
    const std::string exe = "/proc/" + std::to_string(attack.pid()) + "/exe";
    ASSERT_TRUE(eventually([&] { return fs::read_symlink(exe).string() == daemon; }));

    PeerProcess peer = PeerProcess::ofSocket(fd);
    EXPECT_EQ(peer.pid(), attack.pid());
    EXPECT_EQ(source.identityOf(peer), (CodeIdentity{"VelantrixDaemon", uid}));
    const OtherHolders holders = source.otherHoldersOf(peer, {});
    ASSERT_EQ(holders.unknownBecause, std::nullopt);
    EXPECT_EQ(holders.identities, (std::vector<CodeIdentity>{{"Attacker", uid}}));
    RealPeerSource verifier(CodeIdentity{"VelantrixHelper", uid});
    EXPECT_FALSE(CallerVerifier::isTrusted(verifier, peer));

    listener.closeAccepted(fd);
    EXPECT_EQ(attack.readLine(), "refused");
    attack.closeInput();
    attack.wait();
}

// A library file of the program's own in the list of preloaded libraries, as a user would
// inject code into a trusted program: mapped code of anyone but this program's team takes the
// peer's identity away.
// Where users mount file systems of their own (a disk image or a stick through udisks, FUSE),
// files carry whatever owner the user gave them; such mounts are nosuid, and an owner found on
// one makes no team, for the running program as for a preloaded library.
TEST_F(ProcCodeIdentitySourceTest, FilesOnAFileSystemMountedNosuidMakeNoTeam) {
    if (realUserId() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    ASSERT_TRUE(source.ownIdentity().team);
    const std::string media = dir.str() + "/media";
    NosuidTmpfs mount(media);
    if (!mount.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string uid = std::to_string(realUserId());
    const std::string sealed = install(dir.str() + "/bin", "VelantrixDaemon");
    const std::string mounted = install(media + "/bin", "VelantrixDaemon");
    RealPeerSource verifier(CodeIdentity{"VelantrixHelper", uid});

    ConnectedPeer outside(sealed, socketPath, listener);
    EXPECT_EQ(source.identityOf(PeerProcess::ofSocket(outside.fd())),
              (CodeIdentity{"VelantrixDaemon", uid}));
    ConnectedPeer inside(mounted, socketPath, listener);
    EXPECT_EQ(source.identityOf(PeerProcess::ofSocket(inside.fd())), CodeIdentity{});
    EXPECT_FALSE(CallerVerifier::isTrusted(verifier, PeerProcess::ofSocket(inside.fd())));
    EXPECT_EQ(ProcCodeIdentitySource::identityOfExecutable(mounted).team, std::nullopt);

    const std::string library = media + "/lib/libinjected.so";
    install(media + "/lib", "unused");
    fs::copy_file(mappedSharedLibrary(), library);
    ConversingProgram injected(
        sealed, {sealed, "raw", socketPath},
        {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    const int fd = listener.accept();
    ASSERT_EQ(injected.readLine(), "connected");
    EXPECT_EQ(source.identityOf(PeerProcess::ofSocket(fd)), CodeIdentity{});
    listener.closeAccepted(fd);
}

TEST_F(ProcCodeIdentitySourceTest, APreloadedLibraryOfAnotherOwnerTakesTheIdentityAway) {
    ASSERT_TRUE(source.ownIdentity().team);
    const std::string daemon = install(dir.str() + "/bin", "VelantrixDaemon");
    // Any shared library will do: one this test program has mapped.
    const std::string library = mappedSharedLibrary();
    ASSERT_FALSE(library.empty());
    const std::string folder = dir.str() + "/lib";
    install(folder, "unused");
    const std::string copy = folder + "/libinjected.so";
    fs::copy_file(library, copy);
    const auto other = static_cast<uid_t>(realUserId() + 1);
    ASSERT_EQ(::chown(folder.c_str(), other, -1), 0);
    ASSERT_EQ(::chown(copy.c_str(), other, -1), 0);

    ConversingProgram injected(
        daemon, {daemon, "raw", socketPath},
        {{"LD_PRELOAD", copy}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    const int fd = listener.accept();
    ASSERT_EQ(injected.readLine(), "connected");
    EXPECT_EQ(source.identityOf(PeerProcess::ofSocket(fd)), CodeIdentity{});
    listener.closeAccepted(fd);
}

TEST_F(ProcCodeIdentitySourceTest, ATracedPeerHasNoIdentityUnderATeam) {
    ASSERT_TRUE(source.ownIdentity().team);
    const std::string daemon = install(dir.str() + "/bin", "VelantrixDaemon");
    ConnectedPeer peer(daemon, socketPath, listener);
    PeerProcess process = PeerProcess::ofSocket(peer.fd());
    EXPECT_TRUE(source.identityOf(process).identifier);
    {
        ProcessTracer tracer(process.pid());
        if (!tracer.traced())
            GTEST_SKIP() << "this kernel does not let the test trace its child";
        EXPECT_EQ(source.identityOf(process), CodeIdentity{});
    }
    EXPECT_TRUE(source.identityOf(process).identifier);
}

TEST_F(ProcCodeIdentitySourceTest, OwnIdentityIsTheRunningProgram) {
    EXPECT_EQ(source.ownIdentity().identifier, "tests_platform");
}

// A process table of our own making around a real, live peer: its entry, namespaces, status and
// mappings are written by the test, so each rule can be broken on its own.
TEST_F(ProcCodeIdentitySourceTest, EachRuleAroundThePeersEntryTakesItsIdentityAway) {
    const std::string daemon = install(dir.str() + "/bin", "VelantrixDaemon");
    const std::string foreign = install(dir.str() + "/other", "libforeign.so");
    ASSERT_EQ(::chown(foreign.c_str(), realUserId() + 1, -1), 0);
    ASSERT_EQ(::chown((dir.str() + "/other").c_str(), realUserId() + 1, -1), 0);
    ConnectedPeer peer(daemon, socketPath, listener);
    PeerProcess process = PeerProcess::ofSocket(peer.fd());
    const std::string ownUser = fs::read_symlink("/proc/self/ns/user").string();
    const std::string ownMounts = fs::read_symlink("/proc/self/ns/mnt").string();

    struct Case {
        const char* what;
        bool entryOfAnotherUser = false;
        std::string user;
        std::string mounts;
        std::optional<std::string> systemMounts;  // pid 1's, when it can be read
        std::string tracer = "0";
        std::vector<std::string> mappings;
        bool identified = true;
    };
    const std::string exeMapping = "55d000-55e000 r-xp 00000000 08:01 1234 " + daemon;
    const Case cases[] = {
        {"as the kernel shows it", false, ownUser, ownMounts, std::nullopt, "0", {exeMapping}},
        {"in the system's mounts while this process has its own",
         false,
         ownUser,
         "mnt:[4026530001]",
         "mnt:[4026530001]",
         "0",
         {exeMapping}},
        {"entry owned by another user (pid reused)",
         true,
         ownUser,
         ownMounts,
         std::nullopt,
         "0",
         {exeMapping},
         false},
        {"another user namespace",
         false,
         "user:[4026530002]",
         ownMounts,
         std::nullopt,
         "0",
         {exeMapping},
         false},
        {"another mount namespace",
         false,
         ownUser,
         "mnt:[4026530003]",
         std::nullopt,
         "0",
         {exeMapping},
         false},
        {"other mounts than pid 1's",
         false,
         ownUser,
         ownMounts,
         "mnt:[4026530001]",
         "0",
         {exeMapping},
         false},
        {"traced", false, ownUser, ownMounts, std::nullopt, "4242", {exeMapping}, false},
        {"code mapped from another user's file",
         false,
         ownUser,
         ownMounts,
         std::nullopt,
         "0",
         {exeMapping, "7f0000-7f1000 r-xp 00000000 08:01 99 " + foreign},
         false},
        {"code mapped from a removed file",
         false,
         ownUser,
         ownMounts,
         std::nullopt,
         "0",
         {exeMapping, "7f0000-7f1000 r-xp 00000000 08:01 99 /gone/lib.so (deleted)"},
         false},
        {"data mapped from another user's file",
         false,
         ownUser,
         ownMounts,
         std::nullopt,
         "0",
         {exeMapping, "7f0000-7f1000 r--p 00000000 08:01 99 " + foreign}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir proc;
        const fs::path self = proc.path() / "self";
        fs::create_directories(self / "ns");
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), self / "exe");
        fs::create_symlink(ownUser, self / "ns" / "user");
        fs::create_symlink(ownMounts, self / "ns" / "mnt");
        if (c.systemMounts) {
            fs::create_directories(proc.path() / "1" / "ns");
            fs::create_symlink(*c.systemMounts, proc.path() / "1" / "ns" / "mnt");
        }
        const fs::path entry = proc.path() / std::to_string(process.pid());
        fs::create_directories(entry / "ns");
        fs::create_symlink(c.user, entry / "ns" / "user");
        fs::create_symlink(c.mounts, entry / "ns" / "mnt");
        fs::create_symlink(daemon, entry / "exe");
        fs::create_symlink("/", entry / "root");
        proc.write(entry.filename().string() + "/status",
                   "Name:\tVelantrixDaemon\nTracerPid:\t" + c.tracer + "\n");
        std::string maps;
        for (const auto& line : c.mappings)
            maps += line + "\n";
        proc.write(entry.filename().string() + "/maps", maps);
        if (c.entryOfAnotherUser) {
            ASSERT_EQ(::chown(entry.c_str(), realUserId() + 1, -1), 0);
        }

        ProcCodeIdentitySource fixture(proc.str());
        ASSERT_TRUE(fixture.ownIdentity().team);
        const std::string uid = std::to_string(realUserId());
        const CodeIdentity expected =
            c.identified ? CodeIdentity{"VelantrixDaemon", uid} : CodeIdentity{};
        EXPECT_EQ(fixture.identityOf(process), expected);
    }
}

// The program's folder is looked at as the peer sees it, and only as the kernel recorded it: a
// symbolic link put on that path since, or a folder put in its place that no longer holds the
// running file, leads the look to a folder that says nothing about the program.
TEST_F(ProcCodeIdentitySourceTest, AFolderPutOnTheProgramsPathSinceGivesNoTeam) {
    const std::string running = install(dir.str() + "/loose", "VelantrixDaemon");
    ASSERT_EQ(::chown((dir.str() + "/loose").c_str(), realUserId() + 1, -1), 0);
    const std::string sealed = dir.str() + "/bin";
    install(sealed, "VelantrixDaemon");
    ConnectedPeer peer(running, socketPath, listener);
    PeerProcess process = PeerProcess::ofSocket(peer.fd());

    for (const auto& [asLink, resolution] :
         {std::pair{true, InRootResolution::automatic},
          std::pair{false, InRootResolution::automatic}, std::pair{true, InRootResolution::walk},
          std::pair{false, InRootResolution::walk}}) {
        SCOPED_TRACE(asLink ? "a symbolic link to a sealed folder" : "a sealed folder");
        SCOPED_TRACE(resolution == InRootResolution::walk ? "walk" : "openat2");
        TempDir proc;
        const fs::path self = proc.path() / "self";
        fs::create_directories(self / "ns");
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), self / "exe");
        fs::create_symlink(fs::read_symlink("/proc/self/ns/user"), self / "ns" / "user");
        fs::create_symlink(fs::read_symlink("/proc/self/ns/mnt"), self / "ns" / "mnt");
        const fs::path entry = proc.path() / std::to_string(process.pid());
        fs::create_directories(entry / "ns");
        fs::create_symlink(fs::read_symlink("/proc/self/ns/user"), entry / "ns" / "user");
        fs::create_symlink(fs::read_symlink("/proc/self/ns/mnt"), entry / "ns" / "mnt");
        fs::create_symlink(running, entry / "exe");
        proc.write(entry.filename().string() + "/status", "TracerPid:\t0\n");
        proc.write(entry.filename().string() + "/maps", "");
        // The peer's own root, where the running program's folder is now something else.
        const fs::path root = proc.path() / "peer-root";
        const fs::path spot = root / fs::path(dir.str() + "/loose").relative_path();
        fs::create_directories(spot.parent_path());
        if (asLink)
            fs::create_symlink(sealed, spot);
        else
            install(spot.string(), "VelantrixDaemon");
        fs::create_symlink(root, entry / "root");

        ProcCodeIdentitySource fixture(proc.str(), resolution);
        EXPECT_EQ(fixture.identityOf(process).team, std::nullopt);
    }
}

// The program's own file system is judged on the system's mount table (pid 1's), not on the view
// a sandbox gives the program: systemd's ProtectSystem= with NoNewPrivileges= shows it the same
// file systems mounted nosuid. A file that really lives on a nosuid mount still makes no team.
TEST(ProcCodeIdentityFixtureTest, OwnTeamIsJudgedOnTheSystemsMountTable) {
    TempDir proc;
    const std::string folder = proc.str() + "/my bin";
    const std::string exe = proc.write("my bin/VelantrixHelper", "#!/bin/sh\n");
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(exe, fs::perms(0755));
    fs::create_directories(proc.path() / "self");
    fs::create_symlink(exe, proc.path() / "self" / "exe");
    std::string escaped = folder;
    escaped.replace(escaped.find(' '), 1, "\\040");
    const std::string root = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    const std::string sandboxed = "1 0 8:1 / / ro,nosuid,relatime - ext4 /dev/sda1 rw\n";
    const std::string nosuidHere =
        "40 1 0:50 / " + escaped + " rw,nosuid,nodev - fuse.disk /dev/fuse rw\n";
    const std::string plainHere = "41 1 8:1 /srv " + escaped + " rw - ext4 /dev/sda1 rw\n";
    const std::string uid = std::to_string(realUserId());
    struct Case {
        const char* what;
        std::optional<std::string> table;
        bool hasTeam;
    };
    const Case cases[] = {
        {"no table: the program's own view", std::nullopt, true},
        {"a plain root", root, true},
        {"everything nosuid", sandboxed, false},
        {"the folder's own mount nosuid", root + nosuidHere, false},
        {"a plain mount over the nosuid one", root + nosuidHere + plainHere, true},
        {"a plain mount of its own under a nosuid root", sandboxed + plainHere, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(proc.path() / "1");
        if (c.table)
            proc.write("1/mountinfo", *c.table);
        ProcCodeIdentitySource source(proc.str());
        EXPECT_EQ(source.ownIdentity(),
                  (CodeIdentity{"VelantrixHelper",
                                c.hasTeam ? std::optional<std::string>(uid) : std::nullopt}));
    }
}

// The case the sandbox made: the program's own view of its file system is nosuid (here a real
// tmpfs mounted so), the system's table is not.
TEST(ProcCodeIdentityFixtureTest, AProgramSeeingItsFileSystemNosuidHasATeamWhereTheSystemDoesNot) {
    if (realUserId() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    TempDir proc;
    const std::string media = proc.str() + "/media";
    NosuidTmpfs mount(media);
    if (!mount.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::permissions(media, fs::perms(0755));
    const std::string exe = media + "/VelantrixHelper";
    { std::ofstream(exe) << "#!/bin/sh\n"; }
    fs::permissions(exe, fs::perms(0755));
    fs::create_directories(proc.path() / "self");
    fs::create_symlink(exe, proc.path() / "self" / "exe");

    EXPECT_EQ(ProcCodeIdentitySource(proc.str()).ownIdentity().team, std::nullopt);
    proc.write("1/mountinfo", "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    EXPECT_EQ(ProcCodeIdentitySource(proc.str()).ownIdentity().team, std::to_string(realUserId()));
}

TEST(ProcCodeIdentityFixtureTest, LinkToARemovedFileGivesTheNameWithoutATeam) {
    TempDir proc;
    const std::string exe = proc.write("bin/VelantrixHelper", "#!/bin/sh\n");
    fs::permissions(proc.path() / "bin", fs::perms(0755));
    fs::permissions(exe, fs::perms(0755));
    fs::create_directories(proc.path() / "self");
    fs::create_symlink(exe + " (deleted)", proc.path() / "self" / "exe");
    ProcCodeIdentitySource source(proc.str());
    EXPECT_EQ(source.ownIdentity(), (CodeIdentity{"VelantrixHelper", std::nullopt}));
}

}  // namespace
}  // namespace velantrix::testing
