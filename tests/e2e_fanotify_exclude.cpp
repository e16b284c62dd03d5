// End-to-end test of --exclude on both backends: an excluded directory is
// out of view with everything beneath it, whichever backend watches.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fanotify_fixture.h"
#include "run.h"

using namespace e2e;
using namespace e2e::fan;

namespace {

class FanotifyExclude : public FanotifyTest {};

// The type and path columns of the text lines up to the one of marker: the
// process columns differ by design (the owner's first process under inotify).
std::vector<std::string> places(const std::string &text, const std::string &marker) {
    std::vector<std::string> out;
    for (const std::string &l : lines(text)) {
        const size_t t1 = l.find('\t'), t3 = l.rfind('\t');
        if (t1 == std::string::npos || t3 == t1) continue;
        out.push_back(l.substr(0, t1) + " " + l.substr(t3 + 1));
        if (l.find(marker) != std::string::npos) break;
    }
    return out;
}

}  // namespace

// A .git directory excluded: nothing made, written, renamed or removed
// beneath it is reported, a file moved in from it arrives from nowhere, and
// one moved into it leaves for nowhere, under both backends alike.
TEST_F(FanotifyExclude, AnExcludedDirectoryHidesWhatItHoldsOnBothBackends) {
    const std::string root = tree_.root();
    make_dirs(root + "/.git/objects/ab");
    write_file(root + "/.git/HEAD", "ref\n");
    write_file(root + "/.git/objects/ab/old", "x");
    // inotify first: its walk of the tree at start is not in the record.
    Monitor ino({"-n", "-B", "inotify", "--exclude", "/\\.git$", root});
    ASSERT_TRUE(ino.wait_watches(1));
    auto fan = start({"--exclude", "/\\.git$"});

    write_file(root + "/.git/objects/ab/new", "y");
    write_file(root + "/.git/HEAD", "other\n");
    make_dirs(root + "/.git/refs/heads");
    write_file(root + "/kept", "z");
    ASSERT_EQ(sh("cd '" + root +
                 "' && mv .git/objects/ab/old moved-in && mv kept .git/kept-away && "
                 "rm -r .git/refs && mv .git/objects/ab/new .git/objects/ab/renamed"),
              0);
    write_file(root + "/done", "");
    const std::string done = root + "/done";
    const auto seen = [&done](Monitor &m) {
        for (int i = 0; i < 500 && m.out().find(done) == std::string::npos; ++i) m.settle(10ms, 20ms);
        return places(m.out(), done);
    };
    const std::vector<std::string> want{
        "FSE_CREATE_FILE " + root + "/kept",      "FSE_OPEN " + root + "/kept",
        "FSE_CONTENT_MODIFIED " + root + "/kept", "FSE_CLOSE_WRITABLE " + root + "/kept",
        "FSE_RENAME ? -> " + root + "/moved-in",  "FSE_RENAME " + root + "/kept -> ?",
        "FSE_CREATE_FILE " + root + "/done",
    };
    // Whatever the two backends make of the rest, they make the same of it.
    const std::vector<std::string> f = seen(*fan);
    EXPECT_EQ(f, seen(ino));
    for (const std::string &w : want) EXPECT_NE(std::find(f.begin(), f.end(), w), f.end()) << w;
    for (const std::string &l : f) EXPECT_EQ(l.find("/.git/"), std::string::npos) << l;
    EXPECT_EQ(fan->stop(SIGINT).status, 0);
    EXPECT_EQ(ino.stop(SIGINT).status, 0);
}
