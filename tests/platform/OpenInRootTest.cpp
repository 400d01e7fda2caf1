/*
 * Checks openFolderInRoot, which opens a folder beneath a root descriptor, under each resolution
 * mode: openat2, a walk, and automatic. Every mode must give the same outcome on the same cases.
 * Absolute paths are taken from the root, and ".." stops at the root. Any symlink is refused,
 * whether it points inside, outside, or is a /proc magic link, and so is a file or a missing
 * entry. A forked child installs a seccomp filter that answers openat2 with ENOSYS, to check that
 * the default call then walks.
 */
#include "platform/linux/OpenInRoot.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

// The same cases through the kernel's resolution and through the walk that stands in for it
// where openat2 is refused: both must open the same folder or both refuse.
class OpenInRootTest : public ::testing::TestWithParam<InRootResolution> {
  protected:
    // Tree: root/usr/bin, a relative link to usr, an absolute link out of the root, a /proc magic
    // link, and a regular file named like a folder.
    void SetUp() override {
        fs::create_directories(root / "usr" / "bin");
        fs::create_directories(dir.path() / "outside");
        fs::create_symlink("usr", root / "link");                           // relative, inside
        fs::create_symlink(dir.path() / "outside", root / "usr" / "away");  // absolute, outside
        fs::create_symlink("/proc/self/root", root / "usr" / "magic");
        dir.write("root/usr/file", "not a folder");
        // errno is cleared first so that only an ENOSYS from this probe skips the openat2 cases.
        if (GetParam() == InRootResolution::openat2) {
            const OwnedFd probe(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            errno = 0;
            const OwnedFd opened = openFolderInRoot(probe.get(), "usr", InRootResolution::openat2);
            if (opened.get() < 0 && errno == ENOSYS)
                GTEST_SKIP() << "this kernel has no openat2";
        }
    }

    // The inode of the folder the path opened, or absent when it was refused.
    std::optional<ino_t> opened(const std::string& path) {
        // An O_PATH descriptor is enough to serve as the root the path is resolved beneath.
        const OwnedFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const OwnedFd folder = openFolderInRoot(rootFd.get(), path, GetParam());
        struct stat st {};
        // A refused open is a negative descriptor; it, or a failed fstat, reads as absent.
        if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0)
            return std::nullopt;
        // Inodes are compared because the same folder is reached through different spellings of
        // its path.
        return st.st_ino;
    }
    ino_t inode(const fs::path& path) {
        struct stat st {};
        // lstat is used so the expected inode is the entry's own, not one behind a link.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_ino;
    }

    TempDir dir;
    fs::path root = dir.path() / "root";
};

TEST_P(OpenInRootTest, OpensFoldersInsideTheRootAndFollowsNoLink) {
    struct Case {
        const char* path;
        std::optional<fs::path> folder;  // relative to the root; absent: refused
    };
    // "" is refused, "/" and ".." give the root itself, and "link" is refused although it stays
    // inside the root: no link is followed at all.
    const Case cases[] = {
        {"usr/bin", "usr/bin"},
        {"/usr/bin", "usr/bin"},
        {"./usr//bin/", "usr/bin"},
        {"usr/../usr/bin", "usr/bin"},
        {"", std::nullopt},
        {"/", "."},
        {"..", "."},
        {"../../usr", "usr"},
        {"/usr/bin/../../..", "."},
        {"link", std::nullopt},
        {"link/bin", std::nullopt},
        {"usr/away", std::nullopt},
        {"usr/magic", std::nullopt},
        {"usr/magic/etc", std::nullopt},
        {"usr/file", std::nullopt},
        {"usr/missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = opened(c.path);
        if (c.folder)
            EXPECT_EQ(got, inode(root / *c.folder));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

// Under a seccomp filter that answers openat2 with ENOSYS (as systemd's RestrictSUIDSGID= does),
// the automatic resolution walks instead: the same folder opens and a link is still refused.
TEST(OpenInRootFallbackTest, WhereAFilterRefusesOpenat2TheWalkTakesOver) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "usr" / "bin");
    fs::create_symlink("usr", root / "link");
    struct stat expected {};
    ASSERT_EQ(::stat((root / "usr" / "bin").c_str(), &expected), 0);

    // Forked so the seccomp filter, which a process cannot remove, binds only the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the syscall number; on openat2 it returns ENOSYS as the error, and every other
        // call is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // no_new_privs is needed to install a filter without privilege; exit code 2 tells the
        // parent no filter could be set, and the test is skipped.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(2);
        const OwnedFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        errno = 0;
        // Confirms the filter is active before the default resolution is tried.
        const bool refused =
            openFolderInRoot(rootFd.get(), "usr/bin", InRootResolution::openat2).get() < 0 &&
            errno == ENOSYS;
        // Called with no mode, so it resolves by the default; it must still reach usr/bin.
        const OwnedFd folder = openFolderInRoot(rootFd.get(), "/usr/bin");
        struct stat got {};
        const bool same = folder.get() >= 0 && ::fstat(folder.get(), &got) == 0 &&
                          got.st_ino == expected.st_ino && got.st_dev == expected.st_dev;
        const bool linkRefused = openFolderInRoot(rootFd.get(), "link/bin").get() < 0;
        ::_exit(!refused ? 3 : !same ? 4 : !linkRefused ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: openat2 was not refused, 4: another folder opened, "
                                         "5: a link was followed";
}

INSTANTIATE_TEST_SUITE_P(Resolutions, OpenInRootTest,
                         ::testing::Values(InRootResolution::openat2, InRootResolution::walk,
                                           InRootResolution::automatic),
                         [](const ::testing::TestParamInfo<InRootResolution>& info) {
                             switch (info.param) {
                                 case InRootResolution::openat2:
                                     return "Openat2";
                                 case InRootResolution::walk:
                                     return "Walk";
                                 case InRootResolution::automatic:
                                     // automatic breaks out to the return after the switch, so
                                     // every value gets a name.
                                     break;
                             }
                             return "Automatic";
                         });

}  // namespace
}  // namespace velantrix::testing
