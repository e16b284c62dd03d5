// Joining, splitting and comparing paths on whole components, and the time
// encoding of the reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/path.h"

namespace {

TEST(PathJoin, Table) {
    struct Case {
        const char *dir, *name, *out;
    };
    // A slash goes in only where the directory does not already end in one, so "/" and "etc" give
    // "/etc". An empty name adds nothing, not even a slash.
    const Case cases[] = {
        {"/", "etc", "/etc"}, {"/t", "a", "/t/a"}, {".", "a", "./a"}, {"/t/sub", "a b", "/t/sub/a b"},
        {"/t", "", "/t"},     {"/", "", "/"},
    };
    for (const auto &c : cases) EXPECT_EQ(path::join(c.dir, c.name), c.out) << c.dir << " + " << c.name;
    // The string starts non-empty because append_joined has to add to what it holds, not replace
    // it.
    std::string out = "x=";
    path::append_joined(out, "/t", "a");
    EXPECT_EQ(out, "x=/t/a");
}

TEST(PathParts, ParentAndBaseName) {
    struct Case {
        const char *p, *parent, *base;
    };
    // The root is its own parent with an empty base name; a path without a slash has the parent
    // ".".
    const Case cases[] = {
        {"/t/a", "/t", "a"}, {"/a", "/", "a"}, {"/", "/", ""}, {"a", ".", "a"}, {"./a/b", "./a", "b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path::parent(c.p), c.parent) << c.p;
        EXPECT_EQ(path::base_name(c.p), c.base) << c.p;
    }
}

TEST(PathIsWithin, OnAComponentBoundary) {
    struct Case {
        const char *p, *dir;
        bool within;
    };
    // Comparing prefixes alone would put "/data/ab" and "/data/a-b/c" within "/data/a"; the prefix
    // has to end where a component ends. An empty directory contains nothing.
    const Case cases[] = {
        {"/data/a", "/data/a", true},
        {"/data/a/b", "/data/a", true},
        {"/data/ab", "/data/a", false},
        {"/data", "/data/a", false},
        {"/x", "/", true},
        {"/", "/", true},
        {"relative", "/", false},
        {"/data/a", "", false},
        {"/data/a-b/c", "/data/a", false},
    };
    for (const auto &c : cases) EXPECT_EQ(path::is_within(c.p, c.dir), c.within) << c.p << " in " << c.dir;
}

TEST(PathBeneath, WhatLiesUnderADirectory) {
    struct Case {
        const char *p, *dir;
        const char *rel;  // null: not within
    };
    // An empty remainder means the directory itself, with or without a trailing slash; null means
    // outside it. The two must stay distinct.
    const Case cases[] = {
        {"/data/a/b", "/data", "a/b"}, {"/data", "/data", ""},         {"/data/", "/data", ""},
        {"/x/y", "/", "x/y"},          {"/data2/a", "/data", nullptr}, {"a", "/data", nullptr},
    };
    for (const auto &c : cases) {
        const std::optional<std::string_view> rel = path::beneath(c.p, c.dir);
        // Has to be an ASSERT: going on after a mismatch could dereference an empty optional
        // below.
        ASSERT_EQ(rel.has_value(), c.rel != nullptr) << c.p << " under " << c.dir;
        if (c.rel != nullptr) {
            EXPECT_EQ(*rel, c.rel) << c.p << " under " << c.dir;
        }
    }
}

TEST(PathWithoutDot, LeadingDotComponents) {
    struct Case {
        const char *p, *out;
    };
    // Slashes after a leading dot go with it, so ".//a" gives "a" and not an absolute path. A dot
    // further in, or after a leading slash, stays.
    const Case cases[] = {
        {"./a/b", "a/b"}, {"././a", "a"}, {".//a", "a"},    {".", ""},        {"./", ""},
        {"a", "a"},       {"./.a", ".a"}, {"../a", "../a"}, {"/./a", "/./a"}, {"a/./b", "a/./b"},
    };
    for (const auto &c : cases) EXPECT_EQ(path::without_dot(c.p), c.out) << c.p;
}

TEST(EncodedTime, SecondsAboveTwentyBitsOfMicroseconds) {
    // The largest microsecond part, 999999, is below 2^20 = 1048576, so it never reaches the bits
    // of the seconds.
    EXPECT_EQ(encode_time(0, 999999), 999999u);
    EXPECT_EQ(encode_time(1, 0), 1u << 20);
    EXPECT_EQ(encode_time(1700000000, 5), (uint64_t{1700000000} << 20) | 5u);
}

}  // namespace
