// Unit tests of what is taken from /proc/PID/cgroup and /proc/PID/cmdline,
// fed the texts the kernel writes and the ones a hostile cgroup name or
// command line can make.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/fanotify/proc_facts.h"

namespace {

using namespace std::string_literals;

// Runs whole texts through parse_cgroup, which answers with a path or nullopt. A line it cannot
// take apart spoils the whole text rather than being skipped: "0::/a\nb\n" gives nullopt although
// its first line alone would give "/a". Two lines starting "0::" also give nullopt, since nothing
// tells the forged one from the real one.
TEST(ProcCgroup, TheV2PathElseTheSystemdOneElseNotKnown) {
    const struct {
        const char *what;
        std::string text;
        // The root cgroup is a known path, "/", and so differs from nullopt, which stands for not
        // known.
        std::optional<std::string> path;
    } cases[] = {
        {"v2 only", "0::/system.slice/cron.service\n", "/system.slice/cron.service"},
        {"the root", "0::/\n", "/"},
        {"hybrid: v2 wins over name=systemd",
         "12:pids:/x\n1:name=systemd:/user.slice/a.scope\n0::/user.slice/a.scope\n", "/user.slice/a.scope"},
        {"v1 with name=systemd", "4:memory:/m\n1:name=systemd:/docker/abc\n", "/docker/abc"},
        {"name=systemd among other names", "2:cpu,name=systemd:/s\n", "/s"},
        {"a name that only contains it", "1:name=systemdx:/s\n", std::nullopt},
        {"v1 without systemd", "4:memory:/m\n3:cpu:/c\n", std::nullopt},
        {"a path with colons and spaces", "0::/a:b c\n", "/a:b c"},
        // A cgroup named "x\n0::/forged" splits its line in two.
        {"a newline in a name, a forged v2 line", "1:name=systemd:/x\n0::/forged\n0::/real\n", std::nullopt},
        {"a newline in a v2 name", "0::/a\nb\n", std::nullopt},
        {"a controller line named like v2", "0:cpu:/c\n", std::nullopt},
        {"no end of line (cut)", "0::/a", std::nullopt},
        {"empty", "", std::nullopt},
        {"a path not from the root", "0::x\n", std::nullopt},
        {"no number", "::/a\n", std::nullopt},
        {"a number past its type", "99999999999::/a\n", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_cgroup(c.text), c.path) << c.what;
}

TEST(ProcCmdline, BoundedToItsBytesWithEachArgumentEnded) {
    // As long as the bound exactly, so full.substr(1) + '\0' fills the bound with its last byte a
    // NUL.
    const std::string full(max_cmdline_bytes, 'a');
    const struct {
        const char *what;
        // The texts holding NULs need the s suffix: made from a plain literal, the string would
        // end at the first NUL.
        std::string read;
        // Cut means that bytes were lost, not that the text was changed: "title" only gains a NUL
        // and is not cut, while a full bound without a NUL gives up its last byte for one and is.
        bool known, cut;
        std::string kept;
    } cases[] = {
        {"arguments", "sh\0-c\0echo x\0"s, true, false, "sh\0-c\0echo x\0"s},
        {"an empty argument", "a\0\0b\0"s, true, false, "a\0\0b\0"s},
        {"nothing read: a zombie or a kernel thread", "", false, false, ""},
        {"rewritten without its last NUL", "title"s, true, false, "title\0"s},
        {"exactly the bound", full.substr(1) + '\0', true, false, full.substr(1) + '\0'},
        {"past the bound: cut, its last byte an end", full + "bc\0"s, true, true, full.substr(1) + '\0'},
        {"the bound, ending with a NUL past it", full + '\0', true, true, full.substr(1) + '\0'},
        {"the bound without a NUL", full, true, true, full.substr(1) + '\0'},
    };
    for (const auto &c : cases) {
        // A new object for each row, so that no flag or text set by the row before can pass for
        // this one's.
        ProcFacts f;
        take_cmdline(c.read, f);
        EXPECT_EQ(f.cmdline_known, c.known) << c.what;
        EXPECT_EQ(f.cmdline_cut, c.cut) << c.what;
        EXPECT_EQ(f.cmdline, c.kept) << c.what;
        EXPECT_LE(f.cmdline.size(), max_cmdline_bytes) << c.what;
    }
}

}  // namespace
