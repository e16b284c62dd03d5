// The manual page and the shell completions against the binary: every option
// that `trawlet --help` lists is documented and completed, so that an option
// added to the command line and not to them fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "run.h"

using namespace e2e;

namespace {

const std::string docs = TRAWLET_DOCS;

// One option of the usage text: its short form ("-a", "" for none), its long
// one ("--alarm") and whether it takes a value.
struct Option {
    std::string short_form, long_form;
    bool takes_value = false;
    bool optional_value = false;  // --stats[=dirs]
};

// The options that --help lists, one a line: " -a, --alarm=SEC  ..." (a
// short form and a long one), " -h  ..." (a short one alone) or
// "     --envelope  ..." (a long one alone). A line that goes on with the
// help of the one before begins with more blanks.
std::vector<Option> help_options() {
    const Outcome o = run({"--help"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::vector<Option> options;
    for (const std::string &l : lines(o.out)) {
        const bool has_short = l.rfind(" -", 0) == 0;
        if (!has_short && l.rfind("     --", 0) != 0) continue;
        const size_t from = l.find_first_not_of(' ');
        const std::string spelling = l.substr(from, l.find("  ", from) - from);
        Option op;
        if (has_short) op.short_form = spelling.substr(0, 2);
        const size_t dashes = spelling.find("--");
        if (dashes != std::string::npos) {
            // "--stats[=dirs]": a value that may be left out.
            const size_t optional = spelling.find("[=", dashes);
            const size_t eq = optional != std::string::npos ? std::string::npos : spelling.find('=', dashes);
            op.long_form = spelling.substr(dashes, std::min(eq, optional) - dashes);
            op.takes_value = eq != std::string::npos;
            op.optional_value = optional != std::string::npos;
        }
        options.push_back(op);
    }
    return options;
}

// The page's text with the fonts taken out and "\-" written "-".
std::string plain_roff(const std::string &roff) {
    std::string s;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff.compare(i, 2, "\\-") == 0) {
            s += '-';
            ++i;
        } else if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size()) {
            i += 2;  // \fB, \fI, \fR, \fP
        } else {
            s += roff[i];
        }
    }
    return s;
}

// The words of each tagged paragraph's tag (the line after ".TP"), as given
// to .B, .BR and the like, with their quotes and separating commas taken out.
std::vector<std::set<std::string>> man_tags(const std::string &page) {
    std::vector<std::set<std::string>> tags;
    const std::vector<std::string> ls = lines(plain_roff(page));
    for (size_t i = 0; i + 1 < ls.size(); ++i) {
        if (ls[i] != ".TP") continue;
        std::string tag = ls[i + 1];
        tag = tag.substr(std::min(tag.find(' '), tag.size()));  // the macro
        std::replace(tag.begin(), tag.end(), '"', ' ');
        std::replace(tag.begin(), tag.end(), ',', ' ');
        std::set<std::string> words;
        size_t at = 0;
        while (at < tag.size()) {
            const size_t end = std::min(tag.find(' ', at), tag.size());
            if (end > at) words.insert(tag.substr(at, end - at));
            at = end + 1;
        }
        tags.push_back(words);
    }
    return tags;
}

class Docs : public ::testing::Test {
protected:
    void SetUp() override {
        options = help_options();
        ASSERT_GE(options.size(), 10u) << "the options of --help were not found";
    }
    std::vector<Option> options;
};

// Each option is the tag of a paragraph of its own, in its short and long
// forms together: "-a, --alarm=SEC".
TEST_F(Docs, ManPageHasEveryOptionShortAndLong) {
    const std::string page = read_file(docs + "/trawlet.1");
    ASSERT_FALSE(page.empty());
    const std::vector<std::set<std::string>> tags = man_tags(page);
    for (const Option &op : options) {
        const std::string long_spelling = op.long_form + (op.takes_value ? "=" : "");
        const bool found = std::any_of(tags.begin(), tags.end(), [&](const std::set<std::string> &tag) {
            const bool short_ok = op.short_form.empty() || tag.count(op.short_form) == 1;
            const bool long_ok =
                op.long_form.empty() || std::any_of(tag.begin(), tag.end(), [&](const std::string &w) {
                    return w == long_spelling || (op.takes_value && w.rfind(long_spelling, 0) == 0);
                });
            return short_ok && long_ok;
        });
        EXPECT_TRUE(found) << "no paragraph of the man page is tagged " << op.short_form << " "
                           << long_spelling;
    }
}

TEST_F(Docs, ManPageNamesTheVersion) {
    const Outcome v = run({"--version"});
    ASSERT_EQ(v.status, 0);
    const std::string page = read_file(docs + "/trawlet.1");
    std::string want = v.out;
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_NE(page.find("\n.TH TRAWLET 1 "), std::string::npos);
    EXPECT_NE(page.find(" \"" + want + "\" "), std::string::npos) << "the .TH line should name " << want;
}

// The Debian package's changelog begins with an entry for this version, in
// the form dpkg reads: a release that forgot it would ship another's.
TEST_F(Docs, PackageChangelogNamesTheVersion) {
    const Outcome v = run({"--version"});
    ASSERT_EQ(v.status, 0);
    const std::string version = v.out.substr(v.out.rfind(' ') + 1, v.out.size() - v.out.rfind(' ') - 2);
    const std::vector<std::string> entry =
        lines(read_file(std::string(TRAWLET_SOURCE_DIR) + "/cmake/debian/changelog"));
    ASSERT_GE(entry.size(), 5u);
    EXPECT_EQ(entry[0], "trawlet (" + version + ") unstable; urgency=medium");
    EXPECT_EQ(entry[4].rfind(" -- ", 0), 0u) << entry[4];
}

// Runs the bash completion for the words given, the last being completed,
// and returns what it offers, one a line, sorted.
std::string bash_completes(const std::vector<std::string> &words, const std::string &cwd = ".") {
    TempDir t;
    std::string script = "cd '" + cwd + "' || exit 9\nsource '" + docs + "/completions/trawlet.bash'\n" +
                         // compopt works only in a completion bash itself started.
                         "compopt() { :; }\nCOMP_WORDS=(";
    for (const std::string &w : words) script += " '" + w + "'";
    script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_trawlet\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    write_file(t / "driver", script);
    EXPECT_EQ(sh("bash --norc --noprofile '" + t / "driver" + "' > '" + t / "out" + "'"), 0);
    return read_file(t / "out");
}

std::string sorted_lines(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string &l : v) s += l + "\n";
    return s;
}

TEST_F(Docs, BashCompletesEveryOption) {
    std::vector<std::string> longs, shorts;
    for (const Option &op : options) {
        if (!op.long_form.empty()) longs.push_back(op.long_form + (op.takes_value ? "=" : ""));
        if (!op.short_form.empty()) shorts.push_back(op.short_form);
    }
    EXPECT_EQ(bash_completes({"trawlet", "--"}), sorted_lines(longs));
    const std::string offered = bash_completes({"trawlet", "-n", "-"});
    for (const std::string &s : shorts) EXPECT_NE(offered.find(s + "\n"), std::string::npos) << s;
    EXPECT_EQ(bash_completes({"trawlet", "--json-s"}), "--json-stream\n");
}

TEST_F(Docs, BashCompletesBackendsAndDirectories) {
    const Outcome listed = run({"-L"});
    ASSERT_EQ(listed.status, 0);
    const std::string backends = sorted_lines(lines(listed.out));
    EXPECT_EQ(bash_completes({"trawlet", "-B", ""}), backends);
    // bash splits --backend=NAME at the "=".
    EXPECT_EQ(bash_completes({"trawlet", "--backend", "=", ""}), backends);
    EXPECT_EQ(bash_completes({"trawlet", "--backend", "=", "fan"}), "fanotify\n");

    TempDir t;
    make_dirs(t / "dir-a/inner");
    make_dirs(t / "dir-b");
    write_file(t / "dir-file", "x");
    EXPECT_EQ(bash_completes({"trawlet", "-n", "dir"}, t.path()), "dir-a\ndir-b\n");
    EXPECT_EQ(bash_completes({"trawlet", "-b", "dir"}, t.path()), "dir-a\ndir-b\n");
    EXPECT_EQ(bash_completes({"trawlet", "-a", ""}, t.path()), "\n");  // a number: nothing offered
    // The kind of --stats only after its "=": after a space, a word is the path.
    EXPECT_EQ(bash_completes({"trawlet", "--stats", "=", "d"}, t.path()), "dirs\n");
    EXPECT_EQ(bash_completes({"trawlet", "--stats", "dir"}, t.path()), "dir-a\ndir-b\n");
}

// -e takes a comma-separated list: the names before the last are kept.
TEST_F(Docs, BashCompletesAListOfEventTypes) {
    EXPECT_EQ(bash_completes({"trawlet", "-e", "create,de"}), "create,delete\n");
    EXPECT_EQ(bash_completes({"trawlet", "--events", "=", "open,close,close_w"}),
              "open,close,close_writable\n");
    EXPECT_EQ(bash_completes({"trawlet", "-e", "ren"}), "rename\n");
}

// zsh's completion is one _arguments call: each option is given there in
// each of its forms, "--alarm=" for one that takes a value, and the backends
// as the list of -B's values.
TEST_F(Docs, ZshCompletionHasEveryOptionAndBackend) {
    const std::string zsh = read_file(docs + "/completions/_trawlet");
    ASSERT_EQ(zsh.rfind("#compdef trawlet\n", 0), 0u);
    for (const Option &op : options) {
        if (!op.long_form.empty() && !op.short_form.empty()) {
            const std::string spelling = op.long_form + (op.takes_value ? "=}" : "}");
            EXPECT_NE(zsh.find("," + spelling), std::string::npos) << spelling;
        } else if (!op.long_form.empty()) {
            // A long option alone: '--envelope[...', '*--exclude=[...', '--stats=-[...'.
            const std::string spelling = op.long_form + (op.optional_value ? "=-["
                                                         : op.takes_value  ? "=["
                                                                           : "[");
            EXPECT_NE(zsh.find(spelling), std::string::npos) << spelling;
        }
        if (!op.short_form.empty() && !op.long_form.empty()) {
            const std::string spelling = op.short_form + (op.takes_value ? "+," : ",");
            EXPECT_NE(zsh.find("{" + spelling), std::string::npos) << spelling;
        } else if (!op.short_form.empty()) {
            // A short option alone: '(- *)-h[...'.
            const std::string spelling = op.short_form + (op.takes_value ? "+[" : "[");
            EXPECT_NE(zsh.find(")" + spelling), std::string::npos) << spelling;
        }
    }
    const Outcome listed = run({"-L"});
    std::string names;
    for (const std::string &b : lines(listed.out)) names += (names.empty() ? "" : " ") + b;
    EXPECT_NE(zsh.find("backends=(" + names + ")"), std::string::npos) << names;
    if (sh("command -v zsh > /dev/null") != 0) GTEST_SKIP() << "no zsh here to read the file";
    EXPECT_EQ(sh("zsh -n '" + docs + "/completions/_trawlet'"), 0);
}

}  // namespace
