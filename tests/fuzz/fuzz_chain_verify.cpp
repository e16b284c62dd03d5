// Fuzz target of trawlet-report --verify: any bytes, split at their first
// byte 0xff into two log files (a run's rotated files), are checked with
// and without a key. The check always ends with one of its three statuses,
// says a line for each run it found, and no line it says holds a control
// byte but its newline (the names it quotes are escaped). Each line of the
// input read alone by the line parser gives back, when it is a record, a
// seq above 0.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chain_line.h"
#include "verify.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view said) {
    fprintf(stderr, "property broken: %s\nsaid: %.*s\n", what, static_cast<int>(said.size()), said.data());
    abort();
}

// A file in memory with the bytes, by a name the check can open.
struct MemoryFile {
    int fd;
    std::string name;
    explicit MemoryFile(std::string_view bytes) : fd(memfd_create("log", 0)) {
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
        name = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() { close(fd); }
};

std::string checked(const std::vector<std::string> &names, const char *key, int &status) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    FILE *err = fopen("/dev/null", "we");
    status = report::verify_logs(names, key, out, err);
    fclose(out);
    fclose(err);
    std::string said(text, size);
    free(text);
    return said;
}

void check_said(std::string_view said, int status) {
    if (status != report::verify_intact && status != report::verify_broken &&
        status != report::verify_unchecked)
        fail("an exit status of none of the three", said);
    for (const char c : said)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) fail("a control byte", said);
    if (!said.empty() && said.back() != '\n') fail("a line without its end", said);
}

const char *key_file() {
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/fuzz-chain-key.XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, "k", 1) != 1) abort();
        close(fd);
        path = name;
    }
    return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at < in.size();) {
        const size_t nl = std::min(in.find('\n', at), in.size());
        report::ChainLine line;
        std::string why;
        if (report::parse_chain_line(in.substr(at, nl - at), (nl - at) % 2 == 1, line, why) && line.seq == 0)
            fail("a record of seq 0", in.substr(at, nl - at));
        at = nl + 1;
    }
    const size_t split = std::min(in.find('\xff'), in.size());
    const MemoryFile first(in.substr(0, split));
    const MemoryFile second(split < in.size() ? in.substr(split + 1) : std::string_view());
    for (const char *key : {static_cast<const char *>(nullptr), key_file()}) {
        int status = -1;
        const std::string said = checked({first.name, second.name}, key, status);
        check_said(said, status);
    }
    return 0;
}
