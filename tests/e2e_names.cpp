// End-to-end tests of hostile file names: the JSON reports parse with a real
// JSON parser and give back every name byte for byte, and the text report
// and the messages on standard error show each name escaped, on its line.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

using namespace e2e;

namespace {

struct Name {
    std::string raw;   // the bytes of the file name
    std::string text;  // as the text report shows it
};

const std::vector<Name> names = {
    {"q\"uote", "q\"uote"},
    {"back\\slash", "back\\\\slash"},
    {"new\nline", "new\\nline"},
    {"esc\x1b[31mred", "esc\\x1b[31mred"},
    {"c1\xc2\x9b"
     "31mcsi",
     "c1\\xc2\\x9b31mcsi"},
    {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
    {"\xe6\x96\x87\xe4\xbb\xb6", "\xe6\x96\x87\xe4\xbb\xb6"},
    {"bad\xff", "bad\\xff"},
    // A name made to pass for a line of each report after it.
    {"x\nFSE_DELETE\t0\t\"\"\tetc-passwd", "x\\nFSE_DELETE\\t0\\t\"\"\\tetc-passwd"},
    {"j\"}\n{\"filename\":\"forged\",\"type\":\"FSE_DELETE\"}",
     "j\"}\\n{\"filename\":\"forged\",\"type\":\"FSE_DELETE\"}"},
};
// The last event: a malformed name renamed to another one, for "newfile".
const Name moved_from = names[7];
const Name moved_to = {"moved\xc2\x85\xc0", "moved\\xc2\\x85\\xc0"};

const std::vector<std::string> write_types = {"FSE_CREATE_FILE", "FSE_OPEN", "FSE_CONTENT_MODIFIED",
                                              "FSE_CLOSE_WRITABLE"};

// Writes every name in dir, then makes the rename.
void act(const TempDir &dir) {
    for (const auto &n : names) write_file(dir / n.raw, "x");
    ASSERT_EQ(rename((dir / moved_from.raw).c_str(), (dir / moved_to.raw).c_str()), 0);
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// What the parser helper prints for the events of act: one line per event,
// its type and the hex of its path (and of its new path).
std::string expected_rebuilt(const TempDir &dir) {
    std::string out;
    for (const auto &n : names)
        for (const auto &t : write_types) out += t + " " + hex(dir / n.raw) + "\n";
    out += "FSE_RENAME " + hex(dir / moved_from.raw) + " " + hex(dir / moved_to.raw) + "\n";
    return out;
}

// Reads a report made of JSON objects (one array, or one object a line) with
// Python's json module and prints, for each object, its type and the bytes of
// "filename" and "newfile" in hex, rebuilt from their "_raw" member where
// there is one. Fails on anything that is not strict JSON in strict UTF-8,
// on a repeated member, on a "_raw" member that does not follow its string,
// and on a string that cannot stand for its bytes.
const char *const parse_script = R"(
import json, sys

def constant(c):
    raise ValueError('not JSON: ' + c)

def members(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError('repeated member in %r' % keys)
    for i, k in enumerate(keys):
        if k.endswith('_raw') and (i == 0 or keys[i - 1] != k[:-4]):
            raise ValueError('%s does not follow its string' % k)
    return dict(pairs)

def load(text):
    return json.loads(text, object_pairs_hook=members, parse_constant=constant)

def name(o, key):
    raw = o.get(key + '_raw')
    if raw is None:
        return o[key].encode('utf-8')
    if not all(type(b) is int and 0 <= b <= 255 for b in raw):
        raise ValueError('bad raw member %r' % raw)
    if '\ufffd' not in o[key]:
        raise ValueError('raw member beside a lossless string')
    return bytes(raw)

data = sys.stdin.buffer.read().decode('utf-8')
if sys.argv[1] == 'stream':
    if not data.endswith('\n'):
        raise ValueError('no final newline')
    objects = [load(line) for line in data[:-1].split('\n')]
else:
    if not data.endswith(']\n'):
        raise ValueError('no closing bracket and newline')
    objects = load(data[:-1])
    if type(objects) is not list:
        raise ValueError('not an array')
for o in objects:
    fields = [o['type'], name(o, 'filename').hex()]
    if 'newfile' in o:
        fields.append(name(o, 'newfile').hex())
    print(' '.join(fields))
)";

// Runs the parser helper on report (mode "stream" or "array") to its end,
// bounded in time: the report as its standard input, without a shell and
// without the environment of the test.
Outcome parse_with_python(const std::string &report, const char *mode) {
    TempDir tmp;
    const std::string input = tmp / "report";
    write_file(input, report);
    tst::Launch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {"-I", "-S", "-c", parse_script, mode};
    launch.empty_env = true;
    launch.in = tst::Stream::to_file(input);
    Monitor python(launch);
    return python.stop(0, 30s);
}

}  // namespace

TEST(HostileNames, JsonStreamParsesAndGivesBackEveryName) {
    TempDir dir;
    Monitor m({"-J", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    act(dir);
    ASSERT_TRUE(m.wait_out("\"type\":\"FSE_RENAME\"}\n")) << m.out();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(lines(o.out).size(), names.size() * write_types.size() + 1);
    const Outcome parsed = parse_with_python(o.out, "stream");
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, expected_rebuilt(dir));
    // The malformed names carry their bytes; the others do not need to.
    EXPECT_NE(o.out.find("\"filename_raw\":["), std::string::npos);
    EXPECT_NE(o.out.find("\"newfile_raw\":["), std::string::npos);
}

TEST(HostileNames, JsonArrayParsesAndGivesBackEveryName) {
    TempDir dir;
    Monitor m({"-j", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    act(dir);
    ASSERT_TRUE(m.wait_out("\"type\":\"FSE_RENAME\"}")) << m.out();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(lines(o.out).size(), 1u);
    const Outcome parsed = parse_with_python(o.out, "array");
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, expected_rebuilt(dir));
}

TEST(HostileNames, TextShowsEachNameEscapedOnItsLine) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    act(dir);
    ASSERT_TRUE(m.wait_out(" -> " + dir / moved_to.text + "\n")) << m.out();
    const Outcome o = m.stop(SIGINT);
    std::string expected;
    for (const auto &n : names)
        for (const auto &t : write_types) expected += t + "\t0\t\"\"\t" + dir / n.text + "\n";
    expected += "FSE_RENAME\t0\t\"\"\t" + dir / moved_from.text + " -> " + dir / moved_to.text + "\n";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
}

// A copy that fails names its destination on standard error, escaped.
TEST(HostileNames, BackupErrorNamesTheCopyEscaped) {
    TempDir dir, elsewhere;
    const std::string missing = elsewhere / "missing";
    const Name n = {"e\n\x1b[2J\xc2\x9b\xff", "e\\n\\x1b[2J\\xc2\\x9b\\xff"};
    Monitor m({"-n", "-b", missing, dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(dir / n.raw, "x");
    ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE")) << m.out();
    std::string flat = dir / n.text;
    for (char &c : flat)
        if (c == '/') c = '_';
    const std::string message = "[E] Error copying " + missing + "/" + flat +
                                ": opening the backup directory: No such file or directory\n";
    std::string four;
    for (int i = 0; i < 4; ++i) four += message;
    ASSERT_TRUE(m.wait_err(four)) << m.err();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, four);
}
