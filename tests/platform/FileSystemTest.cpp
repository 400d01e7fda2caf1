#include "platform/FileSystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::readFile;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

// Both ways of writing: flushed to disk before the rename, and not flushed (where an existing
// file is swapped out rather than renamed over).
class FileSystemWrite : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(FlushedOrNot, FileSystemWrite, ::testing::Bool());

TEST_P(FileSystemWrite, WritesNewFileAndReplacesExistingKeepingItsPermissions) {
    TempDir dir;
    const std::string path = dir.str() + "/settings.json";
    writeFileAtomically(path, "first", {}, GetParam());
    EXPECT_EQ(readFile(path), "first");

    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    for (const std::string content : {"second", "third, longer than the second"}) {
        writeFileAtomically(path, content, {}, GetParam());
        EXPECT_EQ(readFile(path), content);
    }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file, nor the replaced content, is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// An owner-only file (a settings file holding a token, say) must not be readable by others at
// any moment of its replacement, including while its new bytes are being written.
TEST(FileSystem, ReplacementOfAnOwnerOnlyFileIsNeverOpenToOthers) {
    TempDir dir;
    const std::string path = dir.write("secret.json", "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

    std::atomic<bool> done{false};
    std::set<fs::perms> seen;
    std::thread watcher([&] {
        while (!done) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(dir.path(), error)) {
                if (!entry.path().filename().string().starts_with(".secret.json."))
                    continue;
                const auto status = fs::status(entry.path(), error);
                if (!error)
                    seen.insert(status.permissions() & fs::perms::mask);
            }
        }
    });
    // Large enough that writing it takes a while, so the watcher sees the temporary file.
    writeFileAtomically(path, std::string(std::size_t{16} << 20, 'x'));
    done = true;
    watcher.join();

    for (const auto mode : seen)
        EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write)
            << "temporary file seen with mode " << std::oct << static_cast<unsigned>(mode);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_P(FileSystemWrite, WritesThroughSymbolicLinksToTheTarget) {
    TempDir dir;
    const std::string target = dir.write("real/config.json", "old");
    fs::create_directories(dir.path() / "links");
    fs::create_symlink("../real/config.json", dir.path() / "links" / "hop");
    fs::create_symlink(dir.path() / "links" / "hop", dir.path() / "config.json");

    writeFileAtomically(dir.str() + "/config.json", "new", {}, GetParam());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "config.json"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "links" / "hop"));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(resolveSymbolicLinks(dir.str() + "/config.json"),
              dir.str() + "/links/../real/config.json");
}

TEST_P(FileSystemWrite, FailureLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    EXPECT_THROW(writeFileAtomically(dir.str() + "/missing-folder/file", "x", {}, GetParam()),
                 std::system_error);
    // A folder cannot be replaced by a file (nor swapped for one): the rename fails and the
    // temporary file goes.
    fs::create_directories(dir.path() / "taken");
    EXPECT_THROW(writeFileAtomically(dir.str() + "/taken", "x", {}, GetParam()), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileSystem, ACheckBeforeTheRenameCanAbandonTheWrite) {
    TempDir dir;
    const std::string path = dir.write("config.json", "theirs");
    EXPECT_THROW(writeFileAtomically(path, "mine", [] { throw std::runtime_error("changed"); }),
                 std::runtime_error);
    EXPECT_EQ(readFile(path), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    bool checked = false;
    writeFileAtomically(path, "mine", [&] {
        checked = true;
        EXPECT_EQ(readFile(path), "theirs") << "the check runs before the file is replaced";
    });
    EXPECT_TRUE(checked);
    EXPECT_EQ(readFile(path), "mine");
}

TEST(FileSystem, BoundedReadsTakeRegularFilesOnlyWholeOrByTheirFirstBytes) {
    TempDir dir;
    dir.write("ten", "0123456789");
    const std::string fifo = dir.str() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");

    EXPECT_EQ(readRegularFile(dir.str() + "/ten", 10), "0123456789");
    EXPECT_EQ(readRegularFile(dir.str() + "/ten", 9), std::nullopt);
    const auto whole = readRegularFilePrefix(dir.str() + "/ten", 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, "0123456789");
    EXPECT_FALSE(whole->truncated);
    const auto cut = readRegularFilePrefix(dir.str() + "/ten", 4);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes, "0123");
    EXPECT_TRUE(cut->truncated);
    // Neither waits for a writer of a FIFO, nor reads a folder or a missing file.
    for (const std::string& path : {fifo, dir.str() + "/folder", dir.str() + "/missing"}) {
        EXPECT_EQ(readRegularFile(path, 10), std::nullopt) << path;
        EXPECT_EQ(readRegularFilePrefix(path, 10), std::nullopt) << path;
    }
}

// Opening a pipe or a device is an act of its own (a pipe's waiting writer is let go, a serial
// port's lines change): the bounded reads open nothing but a regular file, which the kernel's
// notice of every open shows.
TEST(FileSystem, BoundedReadsOpenNothingButARegularFile) {
    TempDir dir;
    const std::string fifo = dir.str() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = dir.write("file", "x");
    fs::create_symlink(fifo, dir.path() / "link");
    const int notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notices, 0);
    ASSERT_GE(::inotify_add_watch(notices, fifo.c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(notices, file.c_str(), IN_OPEN), 0);
    const auto opened = [&] {
        char events[4096];
        return ::read(notices, events, sizeof events) > 0;
    };

    for (const std::string& path : {fifo, dir.str() + "/link"}) {
        EXPECT_EQ(readRegularFile(path, 10), std::nullopt);
        EXPECT_EQ(readRegularFilePrefix(path, 10), std::nullopt);
    }
    const int folder = ::open(dir.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(readRegularFileIn(folder, "fifo", 10), std::nullopt);
    EXPECT_FALSE(opened()) << "the pipe was opened";

    EXPECT_EQ(readRegularFile(file, 10), "x");
    EXPECT_TRUE(opened()) << "a regular file is opened, and the kernel says so";
    ::close(folder);
    ::close(notices);
}

TEST(FileSystem, ExecutableFileNeedsRegularFileWithExecuteBit) {
    TempDir dir;
    const std::string script = dir.write("tool", "#!/bin/sh\n");
    EXPECT_FALSE(isExecutableFile(script));
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_TRUE(isExecutableFile(script));
    EXPECT_FALSE(isExecutableFile(dir.str()));
    EXPECT_FALSE(isExecutableFile(dir.str() + "/absent"));
}

}  // namespace
}  // namespace velantrix
