// The names of backups: one per path, never two paths to one name, never
// longer than a file name may be; and the hash that the long ones end in.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "backup_name.h"
#include "common/sha256.h"

namespace {

// Pieces put together by appending: g++ 12 misreads "x" + std::string(...),
// an insert in front of a temporary, as an overlapping copy (-Wrestrict).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (const std::string_view p : parts) s += p;
    return s;
}

// A path of 30 directories, each with both escaped bytes in its name.
std::string deep_path() {
    std::string p;
    for (int i = 0; i < 30; ++i) p += cat({"/dir_", i < 10 ? "0" : "", std::to_string(i), "%"});
    return p + "/file.txt";
}

TEST(BackupName, Table) {
    const std::string x255 = cat({"/", std::string(254, 'x')});
    const struct {
        const char *what;
        std::string path;
        std::string name;
    } cases[] = {
        {"plain", "/data/local/tmp/notes.txt", "_data_local_tmp_notes.txt"},
        {"relative, without a slash", "notes.txt", "notes.txt"},
        {"relative", "sub/notes.txt", "sub_notes.txt"},
        {"with _", "/t/u_s", "_t_u%5Fs"},
        {"with %", "/t/50%", "_t_50%25"},
        {"with both, and what an escape looks like", "/a_b/%5F", "_a%5Fb_%255F"},
        {"the root", "/", "_"},
        {"exactly 255 bytes", x255, cat({"_", std::string(254, 'x')})},
        {"255 bytes with an escape", cat({"/", std::string(251, 'x'), "_"}),
         cat({"_", std::string(251, 'x'), "%5F"})},
        {"256 bytes: the beginning, ~ and the hash", cat({x255, "x"}),
         cat({"_", std::string(237, 'x'), "~e4d50cef33cf1ba7"})},
        {"an escape at the cut is left out whole",
         cat({"/", std::string(235, 'y'), "_", std::string(30, 'z')}),
         cat({"_", std::string(235, 'y'), "~68025c28ce63c68a"})},
        {"a long deep path", deep_path(),
         [] {
             std::string first;
             for (int i = 0; i < 30; ++i)
                 first += cat({"_dir%5F", i < 10 ? "0" : "", std::to_string(i), "%25"});
             return cat({first.substr(0, 237), "~a96cc1b4901b53f2"});
         }()},
    };
    for (const auto &c : cases) {
        const std::string name = backup_name(c.path);
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_LE(name.size(), backup_name_max) << c.what;
        EXPECT_EQ(backup_name(c.path), name) << c.what << ": not stable";
    }
}

TEST(BackupName, PathsWithTheSamePlainNameGetTheirOwn) {
    const struct {
        std::string a, b;
    } pairs[] = {
        {"/t/u/s", "/t/u_s"},
        {"/t/u_s", "/t/u%5Fs"},
        {"a/b", "a_b"},
        // Alike in all but their last byte, and cut.
        {cat({"/", std::string(300, 'q'), "1"}), cat({"/", std::string(300, 'q'), "2"})},
        {cat({"/", std::string(300, 'q'), "/x"}), cat({"/", std::string(300, 'q'), "_x"})},
    };
    for (const auto &p : pairs) EXPECT_NE(backup_name(p.a), backup_name(p.b)) << p.a << " and " << p.b;
}

// No backup name begins like the names of copies not yet whole.
TEST(BackupName, NeverATemporaryName) {
    for (const std::string p : {"%tmp-0123", "/%tmp-", "%", "%t", "_%tmp"})
        EXPECT_NE(backup_name(p).rfind(backup_temp_prefix, 0), 0u) << p;
}

std::string hex(const Sha256Digest &d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// The FIPS 180 examples, and the lengths at which the padding needs a block
// of its own.
TEST(Sha256, KnownDigests) {
    const struct {
        std::string in;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) EXPECT_EQ(hex(sha256(c.in)), c.digest) << c.in.size() << " bytes";
}

}  // namespace
