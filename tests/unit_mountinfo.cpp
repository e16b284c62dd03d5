// The mount table taken apart from hand-made mountinfo text: the kernel's
// octal escapes undone exactly, lines that are not whole mounts skipped
// whole, and the choices made from it (which filesystems lie beneath a
// root, which mounts are new).
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/fanotify/fan_mounts.h"
#include "common/mountinfo.h"

namespace {

using namespace std::string_literals;

// A line of the table for a mount of fstype at point, showing root of it.
std::string line(const std::string &point, const std::string &root = "/", const std::string &fstype = "tmpfs",
                 const std::string &id = "30", const std::string &dev = "0:41",
                 const std::string &optional = "shared:7") {
    return id + " 28 " + dev + " " + root + " " + point + " rw,relatime " + optional +
           (optional.empty() ? "" : " ") + "- " + fstype + " src rw\n";
}

TEST(MountInfo, TakesTheFieldsOfAMount) {
    const std::vector<MountEntry> t = parse_mountinfo(line("/srv/m", "/sub", "fuse.sshfs", "31", "254:3"));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, 31u);
    EXPECT_EQ(t[0].parent, 28u);
    EXPECT_EQ(t[0].dev, makedev(254, 3));
    EXPECT_EQ(t[0].root, "/sub");
    EXPECT_EQ(t[0].point, "/srv/m");
    EXPECT_EQ(t[0].fstype, "fuse.sshfs");
}

TEST(MountInfo, UndoesTheKernelsEscapesAndNothingElse) {
    struct Case {
        const char *what;
        std::string field, point;
    };
    const Case cases[] = {
        {"a space", R"(/t/a\040b)", "/t/a b"},
        {"a tab, a newline", R"(/t/a\011b\012c)", "/t/a\tb\nc"},
        {"a backslash", R"(/t/a\134b)", "/t/a\\b"},
        {"a backslash before digits, escaped", R"(/t/a\134040)", "/t/a\\040"},
        {"an escape at the very end", R"(/t/a\040)", "/t/a "},
        {"too few digits", R"(/t/a\04)", R"(/t/a\04)"},
        {"a digit that is not octal", R"(/t/a\048)", R"(/t/a\048)"},
        {"beyond a byte", R"(/t/a\400)", R"(/t/a\400)"},
        {"a lone backslash", R"(/t/a\)", R"(/t/a\)"},
        {"a byte that is not UTF-8", "/t/\xff\xfe", "/t/\xff\xfe"},
        {"the highest byte", R"(/t/\377)", "/t/\xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MountEntry> t = parse_mountinfo(line(c.field));
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].point, c.point);
    }
}

TEST(MountInfo, SkipsWhatIsNoWholeMount) {
    struct Case {
        const char *what;
        std::string text;
    };
    const Case cases[] = {
        {"a NUL escaped in the mount point", line(R"(/t/a\000b)")},
        {"a NUL escaped in the root", line("/t/a", R"(/\000)")},
        {"no separator", "30 28 0:41 / /t/a rw shared:7 tmpfs src rw\n"},
        {"nothing after the separator", "30 28 0:41 / /t/a rw -\n"},
        {"too few fields", "30 28 0:41 / /t/a\n"},
        {"an id that is no number", line("/t/a", "/", "tmpfs", "3x")},
        {"a device without a colon", line("/t/a", "/", "tmpfs", "30", "041")},
        {"a device beyond a number", line("/t/a", "/", "tmpfs", "30", "0:99999999999")},
        {"a relative mount point", line("t/a")},
        {"two spaces (an empty field)", "30 28 0:41 /  /t/a rw - tmpfs src rw\n"},
        {"an empty line", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A good line after it is still taken.
        const std::vector<MountEntry> t = parse_mountinfo(c.text + line("/good"));
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].point, "/good");
    }
}

TEST(MountInfo, OptionalFieldsOfAnyNumberAndALastLineWithoutNewline) {
    std::string text = line("/a", "/", "tmpfs", "30", "0:41", "");
    text += line("/b", "/", "tmpfs", "31", "0:42", "shared:1 master:2 propagate_from:3");
    text += "32 28 0:43 / /c rw - ext4 /dev/x rw";
    const std::vector<MountEntry> t = parse_mountinfo(text);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].point, "/a");
    EXPECT_EQ(t[1].point, "/b");
    EXPECT_EQ(t[2].point, "/c");
    EXPECT_EQ(t[2].fstype, "ext4");
}

// Which filesystems lie beneath a root: on whole components, the root's own
// left out, one group per filesystem with its whole-filesystem mounts first.
TEST(MountsBeneath, GroupsTheFilesystemsBeneathTheRoot) {
    const std::vector<MountEntry> table = parse_mountinfo(
        line("/", "/", "ext4", "1", "254:0") + line("/data", "/", "ext4", "2", "254:1") +
        line("/data/b", "/sub", "tmpfs", "3", "0:41") + line("/database", "/", "tmpfs", "4", "0:42") +
        line("/data/c", "/", "tmpfs", "5", "0:41") + line("/data/self", "/x", "ext4", "6", "254:0") +
        line("/data/p", "/", "proc", "7", "0:21"));
    const std::vector<MountGroup> g = mounts_beneath(table, "/data", makedev(254, 0));
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].dev, makedev(254, 1));
    ASSERT_EQ(g[1].mounts.size(), 2u);
    EXPECT_EQ(g[1].mounts[0]->point, "/data/c");  // shows the whole filesystem
    EXPECT_EQ(g[1].mounts[1]->point, "/data/b");
    EXPECT_EQ(g[2].mounts[0]->fstype, "proc");
    // Every mount lies beneath "/".
    EXPECT_EQ(mounts_beneath(table, "/", makedev(254, 0)).size(), 4u);
}

TEST(MountPointsChanged, NamesWhereMountsWereMadeOrTakenAwayStrictlyBeneathTheRoot) {
    const std::vector<MountEntry> before =
        parse_mountinfo(line("/", "/", "ext4", "1") + line("/r", "/", "tmpfs", "2") +
                        line("/r/a", "/", "tmpfs", "3") + line("/r/gone", "/", "tmpfs", "7"));
    EXPECT_TRUE(mount_points_changed(before, before, "/r").empty());
    EXPECT_EQ(mount_points_changed({}, before, "/r"), (std::vector<std::string>{"/r/a", "/r/gone"}));
    // Made since: one outside the root, one with an escaped name, one over
    // /r/a (a new id at a known point, named once); gone since: /r/gone; the
    // root's own mount replaced (not beneath it).
    const std::vector<MountEntry> now =
        parse_mountinfo(line("/", "/", "ext4", "1") + line("/r", "/", "tmpfs", "8") +
                        line("/r/a", "/", "tmpfs", "3") + line("/rx", "/", "tmpfs", "4") +
                        line(R"(/r/b\040c)", "/", "tmpfs", "5") + line("/r/a", "/", "tmpfs", "6"));
    EXPECT_EQ(mount_points_changed(before, now, "/r"),
              (std::vector<std::string>{"/r/b c", "/r/a", "/r/gone"}));
}

}  // namespace
