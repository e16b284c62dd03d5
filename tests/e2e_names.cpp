// End-to-end tests of hostile file names: the JSON reports parse with a real
// JSON parser and give back every name byte for byte, and the text report
// and the messages on standard error show each name escaped, on its line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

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

// Starts the parser helper with input as its standard input, without a shell
// and without the environment of the test; its output and error come
// through the pipes out and err.
pid_t spawn_python(const std::string &input, const char *mode, int out[2], int err[2]) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int in = open(input.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0)
        _exit(126);
    const char *argv[] = {"python3", "-I", "-S", "-c", parse_script, mode, nullptr};
    const char *envp[] = {nullptr};
    execve("/usr/bin/python3", const_cast<char *const *>(argv), const_cast<char *const *>(envp));
    _exit(127);
}

// Reads both pipes to their end, or until the deadline; closes them.
void drain(int out, int err, Outcome &o, Clock::time_point deadline) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *into[2] = {&o.out, &o.err};
    while ((p[0].fd >= 0 || p[1].fd >= 0) && Clock::now() < deadline) {
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                p[i].fd = -1;
            }
        }
    }
    for (const auto &f : p)
        if (f.fd >= 0) close(f.fd);
}

// Runs the parser helper on report (mode "stream" or "array"), bounded in
// time.
Outcome parse_with_python(const std::string &report, const char *mode) {
    Outcome o;
    TempDir tmp;
    const std::string input = tmp / "report";
    write_file(input, report);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
    const pid_t pid = spawn_python(input, mode, out, err);
    close(out[1]);
    close(err[1]);
    const auto deadline = Clock::now() + 30s;
    drain(out[0], err[0], o, deadline);
    if (pid < 0) return o;
    if (Clock::now() >= deadline) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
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
