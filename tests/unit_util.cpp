// The JSON string filter and the hex dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "interface_extras.h"
#include "util.h"

namespace {

struct FilterCase {
    const char *in;
    const char *out;
};

const FilterCase filter_cases[] = {
    {"", ""},
    {"/plain/path.txt", "/plain/path.txt"},
    {"a\"b\\c", "abc"},              // quote and backslash dropped, not escaped
    {"\t\n", ""},                    // nothing left: empty, not null
    {"x\x01\x1f\x7fy", "xy"},        // control bytes and DEL
    {"a\t\tb\n\r\"\\c", "abc"},      // consecutive dropped bytes all go
    {"caf\xc3\xa9.txt", "caf.txt"},  // both bytes of a UTF-8 letter
    {"\x80\xff", ""},
    {" ~", " ~"},          // the two ends of the kept range
    {"\x1f \x7f~", " ~"},  // and their neighbours outside it
    {"\"\"\"", ""},
};

TEST(JsonFilter, DropsEverythingOutsidePrintableAscii) {
    for (const auto &c : filter_cases) {
        char *r = fmu_jsonfilter(c.in);
        ASSERT_NE(r, nullptr) << c.in;
        EXPECT_STREQ(r, c.out) << "input: " << testing::PrintToString(std::string(c.in));
        EXPECT_NE(r, c.in);  // a copy of its own
        free(r);
    }
}

TEST(JsonFilter, KeepsEveryOtherPrintableByte) {
    std::string all, expected;
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
        if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') expected += static_cast<char>(c);
    }
    char *r = fmu_jsonfilter(all.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), expected);
    free(r);
}

TEST(JsonFilter, LeavesItsInputAlone) {
    const std::string in = "a\tb\"c";
    char *r = fmu_jsonfilter(in.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(in, "a\tb\"c");
    free(r);
}

// The bytes go into a heap block of exactly their size, so that a read past
// the end shows under the address sanitizer.
std::string dump(const std::string &bytes, int w) {
    const auto buf = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.get());
    testing::internal::CaptureStdout();
    hexdump(buf.get(), static_cast<unsigned>(bytes.size()), w);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

struct DumpCase {
    const char *what;
    std::string bytes;
    int w;
    std::string out;
};

const std::string sixteen = "0123456789abcdef";
const std::string line16 = "0x00000000: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n";

const DumpCase dump_cases[] = {
    {"empty", "", 16, ""},
    {"empty, default width", "", 0, ""},
    {"one full line", sixteen, 16, line16},
    {"w=0 means 16", sixteen, 0, line16},
    {"negative w means 16", sixteen, -3, line16},
    // Three bytes: one group, one lone byte, 33 blanks for positions 3..15.
    {"short only line", "abc", 0, "0x00000000: 6162 63" + std::string(33, ' ') + " abc\n"},
    {"short last line, non-printable bytes", sixteen + std::string("\x00\x7f\xff", 3), 16,
     line16 + "0x00000010: 007f ff" + std::string(33, ' ') + " ...\n"},
    // The grouping follows the offset in the buffer, not the column.
    {"odd width", "abcdef", 3, "0x00000000: 6162 63 abc\n0x00000003: 64 6566  def\n"},
    {"odd width, short last line", "abcd", 3,
     "0x00000000: 6162 63 abc\n0x00000003: 64 " + std::string(5, ' ') + " d\n"},
    {"w larger than the buffer", "ab", 8, "0x00000000: 6162 " + std::string(15, ' ') + " ab\n"},
};

TEST(HexDump, Lines) {
    for (const auto &c : dump_cases) EXPECT_EQ(dump(c.bytes, c.w), c.out) << c.what;
}

TEST(HexDump, OffsetsOfLaterLines) {
    const std::string out = dump(std::string(40, 'x'), 0);
    EXPECT_NE(out.find("\n0x00000010: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n0x00000020: 7878 7878 7878 7878" + std::string(21, ' ') + " xxxxxxxx\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

}  // namespace
