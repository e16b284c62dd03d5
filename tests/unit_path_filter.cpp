// Include and exclude rules: what is reported, and which directories are
// not watched.
#include <gtest/gtest.h>
#include <regex.h>

#include <string>
#include <vector>

#include "path_filter.h"

namespace {

// The arguments of one PathFilter::add call, so that a case can list several rules in the order
// they are added.
struct Rule {
    const char *expression;
    PathFilter::Kind kind;
    bool ignore_case;
};

constexpr auto inc = PathFilter::Kind::include;
constexpr auto exc = PathFilter::Kind::exclude;

TEST(PathFilter, Decisions) {
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        const char *path;
        // Not simply the opposite of excludes: a path that no include matches has both false.
        bool passes;    // reported
        bool excludes;  // a directory there is not watched
    };
    // Expressions are searched for anywhere in the whole path: "node_modules" also catches what
    // lies beneath that directory, while "^/p/build$" matches the directory alone and lets
    // "/p/build/o" pass. A missed include only stops the report: "/p/src" is still walked under
    // "\\.c$", as a matching file may lie below it. An exclude wins over an include that matches
    // too.
    const Case cases[] = {
        {"no rule", {}, "/p/a", true, false},
        {"exclude: the directory", {{"node_modules", exc, false}}, "/p/node_modules", false, true},
        {"exclude: beneath it", {{"node_modules", exc, false}}, "/p/node_modules/x/y.js", false, true},
        {"exclude: elsewhere", {{"node_modules", exc, false}}, "/p/src/y.js", true, false},
        {"exclude: a component", {{"/\\.git(/|$)", exc, false}}, "/p/.git", false, true},
        {"exclude: a name that only begins so", {{"/\\.git(/|$)", exc, false}}, "/p/.gitignore", true, false},
        {"exclude: anchored", {{"^/p/build$", exc, false}}, "/p/build", false, true},
        {"exclude: anchored, beneath", {{"^/p/build$", exc, false}}, "/p/build/o", true, false},
        {"exclude: case counts", {{"\\.TMP$", exc, false}}, "/p/a.tmp", true, false},
        {"excludei: case does not", {{"\\.TMP$", exc, true}}, "/p/a.tmp", false, true},
        {"include: matches", {{"\\.c$", inc, false}}, "/p/a.c", true, false},
        {"include: does not match", {{"\\.c$", inc, false}}, "/p/a.h", false, false},
        {"include: a directory is still walked", {{"\\.c$", inc, false}}, "/p/src", false, false},
        {"includei", {{"\\.C$", inc, true}}, "/p/a.c", true, false},
        {"include: case counts", {{"\\.C$", inc, false}}, "/p/a.c", false, false},
        {"two includes: either", {{"\\.c$", inc, false}, {"\\.h$", inc, false}}, "/p/a.h", true, false},
        {"include and exclude: both match",
         {{"\\.c$", inc, false}, {"/test/", exc, false}},
         "/p/test/a.c",
         false,
         true},
        {"include and exclude: only the include",
         {{"\\.c$", inc, false}, {"/test/", exc, false}},
         "/p/a.c",
         true,
         false},
        {"two excludes: either", {{"/a$", exc, false}, {"/b$", exc, false}}, "/p/b", false, true},
        {"extended syntax", {{"/(foo|bar)+[0-9]{2}$", exc, false}}, "/p/foobar42", false, true},
        {"bytes that are not UTF-8", {{"\xff", exc, false}}, "/p/\xff", false, true},
        {"a dot matches any byte", {{"^/p/.$", exc, false}}, "/p/\xff", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PathFilter f;
        // An empty string from add means the rule was taken. The case stops otherwise, since its
        // expectations hold only with all its rules in place.
        for (const Rule &r : c.rules) ASSERT_EQ(f.add(r.expression, r.kind, r.ignore_case), "");
        EXPECT_EQ(f.empty(), c.rules.empty());
        EXPECT_EQ(f.passes(c.path), c.passes);
        EXPECT_EQ(f.excludes(c.path), c.excludes);
    }
}

// The message is the text regerror gives for the expression.
TEST(PathFilter, MalformedExpressionsAreRefusedWithRegerrorText) {
    for (const char *expression : {"(", "a{1", "[z-a]", "a{2,1}", "[[:nope:]]", "\\"}) {
        SCOPED_TRACE(expression);
        regex_t re;
        // The expected text is taken from the C library at run time, so the test does not depend
        // on one library's wording.
        const int err = regcomp(&re, expression, REG_EXTENDED | REG_NOSUB);
        ASSERT_NE(err, 0);
        char text[256];
        regerror(err, &re, text, sizeof text);
        PathFilter f;
        for (const auto kind : {inc, exc}) EXPECT_EQ(f.add(expression, kind, true), text);
        // A refused expression leaves no rule behind. Had the include been kept, a path it does
        // not match would no longer pass.
        EXPECT_TRUE(f.empty());
        EXPECT_TRUE(f.passes("/p/a"));
    }
}

// What regcomp would take gigabytes or minutes to compile is refused before
// it is compiled, with why; what lies within the bounds compiles. A bracket
// expression or an escaped brace holds no repetition.
TEST(PathFilter, ExpressionsBeyondTheBoundsAreRefusedBeforeCompiling) {
    const std::string count = "a repetition count above 255";
    // Nested counts multiply and alternatives add up: "(a{1,32}){1,32}" makes 32 * 32 = 1024 and
    // is taken, {1,33} makes 1056 and is not; "a|b{1,255}|c{1,255}|d{1,255}|e{1,255}" makes 1 + 4
    // * 255 = 1021. The three groups of 200 under "+" count twice each, 1200 in all.
    const std::string elements = "more than 1024 elements once its repetitions are written out";
    // A lower bound of zero is enough: "(ab){,255}" may match nothing, so repeating it by {,2} is
    // refused, while "(ab){1,255}{,2}" is taken. "(a*)?" is taken as well, and so is "(a*b)*",
    // whose every round consumes a "b".
    const std::string empty_loop = "a repetition of what may match nothing";
    struct Case {
        std::string expression;
        std::string why;  // "": it compiles
    };
    // Where several reasons apply, the table fixes which is given: "{,1255}{1,5}" also repeats
    // what may match nothing, yet the count is named, and 1025 letters are refused for their
    // length, not their elements. In "[]{1,999}]" the first "]" is a member of the set, so the
    // braces are still inside the brackets.
    const Case cases[] = {
        {"a{1,32767}{1,32767}", count},
        {"a{255}", ""},
        {"a{256}", count},
        {"a{0,256}", count},
        {"a{256,}", count},
        {"a{255,}", ""},
        {"a{,255}", ""},
        {"a{,256}", count},
        {"[[:alpha:]x]{,1255}{1,5}", count},  // found by the fuzz target
        {"(ab){1,255}{,2}", ""},
        {"(abc){1,255}{,2}", elements},
        {"(ab){,255}{,2}", empty_loop},
        {"a{1,255}{1,4}", ""},
        {"(a{1,32}){1,32}", ""},
        {"(a{1,32}){1,33}", elements},
        {"(ab){1,255}{1,2}", ""},
        {"(abc){1,255}{1,2}", elements},
        {"a|b{1,255}|c{1,255}|d{1,255}|e{1,255}", ""},
        {"a|b{1,255}|c{1,255}|d{1,255}|e{1,255}|f{1,255}", elements},
        {"(a{1,200})+(b{1,200})+(c{1,200})+", elements},  // x+ is built as xx*
        {"[]{1,999}]", ""},
        {"[^]{1,999}]", ""},
        {"[[:alpha:]]{1,255}", ""},
        {"[[:alpha:]x]{1,255}{1,5}", elements},
        {"[[.{.]]{1,255}", ""},
        {"a\\{1,999}", ""},
        {"(a*)*", empty_loop},
        {"(a?)+", empty_loop},
        {"(a?){2}", empty_loop},
        {"(a|)*", empty_loop},
        {"()*", empty_loop},
        {"(^|/)*", empty_loop},
        {"((a*)*){1,8}{1,8}", empty_loop},
        {"((a+)*){1,8}", empty_loop},
        {"(a*b)*", ""},
        {"(a+)*", ""},
        {"(/|^)\\.git(/|$)", ""},
        {"(a*)?", ""},
        {std::string(1024, 'a'), ""},
        {std::string(1025, 'a'), "longer than 1024 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        PathFilter f;
        // The whole text is compared, so a refusal for another reason fails the case too.
        EXPECT_EQ(f.add(c.expression.c_str(), exc, false), c.why);
        EXPECT_EQ(f.empty(), !c.why.empty());
    }
}

}  // namespace
