/*
 * Checks MountTable, which parses text in the mountinfo format and finds the mount holding a path.
 * The deepest mount point that matches on whole path components wins, and among mounts on the same
 * point the one listed last wins. read loads such a file only when it exists, is a regular file
 * and stays within kMaxBytes.
 */
#include "platform/linux/MountTable.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

// Each line holds an id, a parent id, a device, a root, a mount point, the options, optional
// fields up to "-", then the type, the source and the super options. A space in a mount point is
// escaped as \040. The last three lines are malformed: no fields, a relative mount point, and
// nothing after the options, which leaves seven entries.
const char* const kTable =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 1 8:2 / /usr ro,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "31 30 0:40 / /usr/local rw,nosuid,relatime shared:3 - fuse.sshfs host: rw\n"
    "32 31 8:1 /srv /usr/local rw,relatime shared:4 - ext4 /dev/sda1 rw\n"
    "33 1 0:41 / /media/My\\040Disk rw,nosuid,nodev shared:5 - vfat /dev/sdb1 rw\n"
    "34 1 0:42 / /home rw,nosuid master:7 unbindable - tmpfs tmpfs rw\n"
    "not a mount line\n"
    "35 1 0:43 / relative rw - tmpfs tmpfs rw\n"
    "36 1 0:44 / /short rw\n";

TEST(MountTableTest, TheMountHoldingAPathIsTheDeepestAndOfOnePointTheLastMounted) {
    const MountTable table = MountTable::parse(kTable);
    EXPECT_EQ(table.entries().size(), 7u);  // the malformed lines are left out
    struct Case {
        const char* path;
        const char* mountPoint;
        bool nosuid;
    };
    // "/usrlocal" falls to "/" and "/media/My" does not match "/media/My Disk", so prefixes count
    // only at a slash. nosuid comes from the per-mount options, even past /home's optional fields.
    const Case cases[] = {
        {"/usr/libexec/velantrix/VelantrixHelper", "/usr", false},
        {"/usr", "/usr", false},
        {"/usrlocal/bin/x", "/", false},
        {"/usr/local/bin/VelantrixDaemon", "/usr/local", false},  // the later mount covers sshfs
        {"/media/My Disk/VelantrixDaemon", "/media/My Disk", true},
        {"/media/My/VelantrixDaemon", "/", false},
        {"/home/user/bin/VelantrixDaemon", "/home", true},
        {"/proc/self/exe", "/proc", true},
        {"/short/x", "/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const MountEntry* mount = table.holding(c.path);
        ASSERT_NE(mount, nullptr);
        EXPECT_EQ(mount->mountPoint, c.mountPoint);
        EXPECT_EQ(mount->has("nosuid"), c.nosuid);
    }
    EXPECT_EQ(table.holding("relative/path"), nullptr);
    EXPECT_EQ(MountTable::parse("").holding("/usr/bin/x"), nullptr);
    // What each mount shows of which file system.
    EXPECT_EQ(table.holding("/usr/local/x")->root, "/srv");
    EXPECT_EQ(table.holding("/usr/local/x")->fileSystemType, "ext4");
    EXPECT_EQ(table.holding("/home/user")->root, "/");
    EXPECT_EQ(table.holding("/home/user")->fileSystemType, "tmpfs");
}

TEST(MountTableTest, ReadsAFileWithinItsBoundAndNothingElse) {
    TempDir dir;
    const auto table = MountTable::read(dir.write("mountinfo", kTable));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->entries().size(), 7u);
    // A missing path, a folder, and a file one byte over kMaxBytes all give no table.
    EXPECT_FALSE(MountTable::read(dir.str() + "/missing"));
    EXPECT_FALSE(MountTable::read(dir.str()));  // a folder
    EXPECT_FALSE(MountTable::read(dir.write("huge", std::string(MountTable::kMaxBytes + 1, '\n'))));
}

}  // namespace
}  // namespace velantrix::testing
