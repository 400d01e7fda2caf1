#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/linux/ProcCodeIdentitySource.hpp"
#include "shared/model/CallerVerifier.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = std::string(VELANTRIX_BINARY_DIR) + "/tests/velantrix_ipc_probe";

// A copy of the probe program, started so that it connects to a listening socket and stays
// until its input closes.
class ConnectedPeer {
  public:
    ConnectedPeer(const std::string& executable, const std::string& socketPath, int listener) {
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            ::close(input[1]);
            ::close(output[0]);
            ::execl(executable.c_str(), executable.c_str(), "raw", socketPath.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        fd_ = ::accept(listener, nullptr, nullptr);
    }
    ~ConnectedPeer() {
        finish();
        if (fd_ >= 0)
            ::close(fd_);
        ::close(output_);
    }
    int fd() const { return fd_; }
    // Lets the peer exit and waits for it.
    void finish() {
        if (pid_ <= 0)
            return;
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, fd_ = -1;
};

class ProcCodeIdentitySourceTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string socketPath = dir.str() + "/peer.sock";
    int listener = -1;
    ProcCodeIdentitySource source;

    void SetUp() override {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
    }
    void TearDown() override { ::close(listener); }

    // Copies the probe into folder/name with the given modes.
    std::string install(const std::string& folder, const std::string& name,
                        mode_t folderMode = 0755, mode_t fileMode = 0755) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), folderMode);
        const std::string path = folder + "/" + name;
        fs::copy_file(kProbe, path, fs::copy_options::overwrite_existing);
        ::chmod(path.c_str(), fileMode);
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

  private:
    ProcCodeIdentitySource real_;
    CodeIdentity own_;
};

TEST_F(ProcCodeIdentitySourceTest, CopyNamedVelantrixDaemonIsAdmittedSameProgramOtherNameIsNot) {
    const std::string uid = std::to_string(::getuid());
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
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char* folder;
        mode_t folderMode;
        mode_t fileMode;
        bool hasTeam;
    };
    const Case cases[] = {
        {"sealed", 0755, 0755, true},
        {"group-writable-file", 0755, 0775, false},
        {"world-writable-file", 0755, 0757, false},
        {"group-writable-folder", 0775, 0755, false},
        {"world-writable-folder", 0757, 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string exe =
            install(dir.str() + "/" + c.folder, "VelantrixDaemon", c.folderMode, c.fileMode);
        ConnectedPeer peer(exe, socketPath, listener);
        CodeIdentity identity = source.identityOf(PeerProcess::ofSocket(peer.fd()));
        EXPECT_EQ(identity.identifier, "VelantrixDaemon");
        EXPECT_EQ(identity.team, c.hasTeam ? std::optional<std::string>(uid) : std::nullopt);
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

TEST_F(ProcCodeIdentitySourceTest, OwnIdentityIsTheRunningProgram) {
    EXPECT_EQ(source.ownIdentity().identifier, "tests_platform");
}

TEST(ProcCodeIdentityFixtureTest, LinkToARemovedFileGivesTheNameWithoutATeam) {
    TempDir proc;
    const std::string exe = proc.write("bin/VelantrixHelper", "#!/bin/sh\n");
    ::chmod((proc.str() + "/bin").c_str(), 0755);
    ::chmod(exe.c_str(), 0755);
    fs::create_directories(proc.path() / "self");
    fs::create_symlink(exe + " (deleted)", proc.path() / "self" / "exe");
    ProcCodeIdentitySource source(proc.str());
    EXPECT_EQ(source.ownIdentity(), (CodeIdentity{"VelantrixHelper", std::nullopt}));
}

}  // namespace
}  // namespace velantrix::testing
