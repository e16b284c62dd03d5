// The remembered directory paths of the fanotify backend, kept in step with
// renames.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/fanotify/fanotify_paths.h"
#include "numbered.h"

namespace {

using Paths = std::vector<std::pair<std::string, std::string>>;  // key, path

class HandlePathsMoved : public testing::Test {
protected:
    void learn_all(const Paths &paths) {
        for (const auto &[key, path] : paths) hp.learn(key, path);
    }
    // Each key's remembered path, "" for one that has none.
    void expect(const Paths &want) {
        for (const auto &[key, path] : want) {
            std::string got;
            if (!hp.cached(key, got)) got.clear();
            EXPECT_EQ(got, path) << "key " << key;
        }
    }

    HandlePaths hp;
};

const Paths tree = {
    {"a", "/a"}, {"ab", "/a/b"}, {"abc", "/a/bc"}, {"ab-c", "/a/b/c"}, {"ab-c-d", "/a/b/c/d"}, {"x", "/x"},
};

TEST_F(HandlePathsMoved, RewritesOnComponentBoundaries) {
    struct Case {
        const char *from, *to;
        Paths want;
    };
    const Case cases[] = {
        // /a/bc only shares bytes with /a/b: it stays.
        {"/a/b",
         "/x/y",
         {{"a", "/a"},
          {"ab", "/x/y"},
          {"abc", "/a/bc"},
          {"ab-c", "/x/y/c"},
          {"ab-c-d", "/x/y/c/d"},
          {"x", "/x"}}},
        // A shorter and a longer name: the rest of each path is kept whole.
        {"/a/b/c",
         "/q",
         {{"a", "/a"}, {"ab", "/a/b"}, {"abc", "/a/bc"}, {"ab-c", "/q"}, {"ab-c-d", "/q/d"}, {"x", "/x"}}},
        {"/a",
         "/x/long-name",
         {{"a", "/x/long-name"},
          {"ab", "/x/long-name/b"},
          {"abc", "/x/long-name/bc"},
          {"ab-c", "/x/long-name/b/c"},
          {"ab-c-d", "/x/long-name/b/c/d"},
          {"x", "/x"}}},
        // Renamed within its directory, to a name that extends the old one.
        {"/a/b", "/a/bb", {{"ab", "/a/bb"}, {"abc", "/a/bc"}, {"ab-c", "/a/bb/c"}}},
        {"/a/b", "/a/b", tree},
        {"/nowhere", "/x/y", tree},
        {"", "/x", tree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        hp.clear();
        learn_all(tree);
        hp.moved(c.from, c.to);
        expect(c.want);
    }
}

TEST_F(HandlePathsMoved, NestedMovesCompose) {
    learn_all(tree);
    hp.moved("/a/b/c", "/a/c");  // up one level
    hp.moved("/a", "/x/a");      // then its parent, beneath a sibling
    hp.moved("/x", "/y");        // then that sibling
    expect({{"a", "/y/a"},
            {"ab", "/y/a/b"},
            {"abc", "/y/a/bc"},
            {"ab-c", "/y/a/c"},
            {"ab-c-d", "/y/a/c/d"},
            {"x", "/y"}});
}

// Past its bound the memory starts over, but only between batches: within one,
// a directory that was remembered when the batch's history was built was not
// asked about, and forgotten it could be found only at a later path.
TEST_F(HandlePathsMoved, ForgetsEverythingPastItsBoundBetweenBatches) {
    hp.learn("first", "/first");
    for (size_t i = 1; i < HandlePaths::max_entries; ++i) hp.learn(tst::numbered("k", i), "/d");
    expect({{"first", "/first"}});
    hp.bound();  // at the bound, not past it
    expect({{"first", "/first"}});
    hp.learn("one-more", "/more");  // within a batch
    expect({{"first", "/first"}, {"one-more", "/more"}});
    hp.bound();  // the next batch
    expect({{"first", ""}, {"one-more", ""}});
}

// The key found last is answered without a lookup: what changes the
// memory shows in that answer at once, and what forgets the memory forgets
// it too.
TEST_F(HandlePathsMoved, TheKeyFoundLastFollowsEveryChange) {
    learn_all(tree);
    expect({{"ab", "/a/b"}});
    hp.moved("/a", "/z");
    expect({{"ab", "/z/b"}});
    hp.learn("ab", "/elsewhere");
    expect({{"ab", "/elsewhere"}});
    hp.clear();
    expect({{"ab", ""}});
    hp.learn("ab", "/again");
    expect({{"ab", "/again"}});
    EXPECT_EQ(hp.find("a"), nullptr);
}

}  // namespace
