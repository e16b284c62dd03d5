#include <gtest/gtest.h>

#include <climits>

#include "trawlet.h"
#include "util.h"

namespace {

struct TypeCase {
    int code;
    const char *name;
    const char *color;
};

const TypeCase type_cases[] = {
    {FSE_UNKNOWN, "FSE_UNKNOWN", "\x1b[31m"},
    {FSE_OPEN, "FSE_OPEN", "\x1b[32m"},
    {-1, "", ""},
    {FSE_CREATE_FILE, "FSE_CREATE_FILE", "\x1b[35m"},
    {FSE_DELETE, "FSE_DELETE", "\x1b[31m"},
    {FSE_STAT_CHANGED, "FSE_STAT_CHANGED", "\x1b[33m"},
    {FSE_RENAME, "FSE_RENAME", "\x1b[32m"},
    {FSE_CONTENT_MODIFIED, "FSE_CONTENT_MODIFIED", "\x1b[33m"},
    {FSE_EXCHANGE, "FSE_EXCHANGE", "\x1b[34m"},
    {FSE_FINDER_INFO_CHANGED, "FSE_FINDER_INFO_CHANGED", "\x1b[33m"},
    {FSE_CREATE_DIR, "FSE_CREATE_DIR", "\x1b[32m"},
    {FSE_CHOWN, "FSE_CHOWN", "\x1b[33m"},
    {FSE_XATTR_MODIFIED, "FSE_XATTR_MODIFIED", "\x1b[33m"},
    {FSE_XATTR_REMOVED, "FSE_XATTR_REMOVED", "\x1b[31m"},
    {11, "", ""},
    {19, "", ""},
    {FSE_CLOSE, "FSE_CLOSE", ""},
    {FSE_CLOSE_WRITABLE, "FSE_CLOSE_WRITABLE", ""},
    {22, "", ""},
    {FSE_ARG_DONE, "FSE_ARG_DONE", "\x1b[32m"},
    {FSE_ARG_DONE + 1, "", ""},
    {-4, "", ""},
    {INT_MIN, "", ""},
    {INT_MAX, "", ""},
};

TEST(TypeNames, EveryCodeAndBoundary) {
    for (const auto &c : type_cases) {
        EXPECT_STREQ(fm_typestr(c.code), c.name) << c.code;
        EXPECT_STREQ(fm_colorstr(c.code), c.color) << c.code;
    }
}

}  // namespace
