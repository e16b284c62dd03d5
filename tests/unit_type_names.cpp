/*
 * Checks the lookups that turn an event type into its name and terminal colour, and an argument
 * kind into its name. Two tables pair codes with the expected text, including gaps between known
 * codes and the extremes of int. A final sweep over small codes checks only that no lookup returns
 * null.
 */
#include <gtest/gtest.h>

#include <climits>

#include "interface_extras.h"
#include "trawlet.h"
#include "util.h"

namespace {

// An empty name marks a code the lookup does not know. Name and colour are independent: FSE_CLOSE
// has a name but an empty colour.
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
    // EXPECT_STREQ compares contents and treats null as different from "", so a null result fails
    // here too.
    for (const auto &c : type_cases) {
        EXPECT_STREQ(fm_typestr(c.code), c.name) << c.code;
        EXPECT_STREQ(fm_colorstr(c.code), c.color) << c.code;
    }
}

struct ArgCase {
    int code;
    const char *name;
};

// The kinds run without a gap from 0 to 12, so 13 and -1 are the nearest misses; FSE_ARG_DONE
// stands apart and is tested with both its neighbours.
const ArgCase arg_cases[] = {
    {0, "FSE_UNKNOWN"},
    {1, "FSE_ARG_VNODE"},
    {2, "FSE_ARG_STRING"},
    {3, "FSE_ARG_PATH"},
    {4, "FSE_ARG_INT32"},
    {5, "FSE_ARG_INT64"},
    {6, "FSE_ARG_RAW"},
    {7, "FSE_ARG_INO"},
    {8, "FSE_ARG_UID"},
    {9, "FSE_ARG_DEV"},
    {10, "FSE_ARG_MODE"},
    {11, "FSE_ARG_GID"},
    {12, "FSE_ARG_FINFO"},
    {13, ""},
    {-1, ""},
    {-3, ""},  // an event type name, not an argument kind
    {FSE_CLOSE, ""},
    {FSE_ARG_DONE - 1, ""},
    {FSE_ARG_DONE, "FSE_ARG_DONE"},
    {FSE_ARG_DONE + 1, ""},
    {INT_MIN, ""},
    {INT_MAX, ""},
};

TEST(TypeNames, ArgumentKindsAndBoundaries) {
    for (const auto &c : arg_cases) EXPECT_STREQ(fm_argstr(c.code), c.name) << c.code;
}

// Absence is "" everywhere: the report prints the result with no test.
TEST(TypeNames, NeverNull) {
    // Starting at -10 covers negative codes, which must not be used as an index unchecked.
    for (int code = -10; code < 64; ++code) {
        ASSERT_NE(fm_typestr(code), nullptr) << code;
        ASSERT_NE(fm_colorstr(code), nullptr) << code;
        ASSERT_NE(fm_argstr(code), nullptr) << code;
    }
}

}  // namespace
