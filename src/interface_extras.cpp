// Helpers offered to backends and tools through the published interface:
// the name of an event argument kind, the JSON string filter as a heap copy,
// a hex dump, a plain file copy and the name of a process. The program itself
// calls none of them; they live apart from the helpers it does call, so that
// util.cpp holds only what a run uses.
#include "interface_extras.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "trawlet.h"
#include "util.h"

namespace {

const char *const args[] = {
    "FSE_ARG_VNODE", "FSE_ARG_STRING", "FSE_ARG_PATH", "FSE_ARG_INT32", "FSE_ARG_INT64", "FSE_ARG_RAW",
    "FSE_ARG_INO",   "FSE_ARG_UID",    "FSE_ARG_DEV",  "FSE_ARG_MODE",  "FSE_ARG_GID",   "FSE_ARG_FINFO",
};

}  // namespace

const char *fm_argstr(int type) {
    if (type == 0) return "FSE_UNKNOWN";
    if (type == FSE_ARG_DONE) return "FSE_ARG_DONE";
    if (type >= 1 && type <= 12) return args[type - 1];
    return "";
}

char *fmu_jsonfilter(const char *s) {
    char *copy = strdup(s);
    if (copy == nullptr) return nullptr;
    char *out = copy;
    for (const char *in = copy; *in != '\0'; ++in) {
        if (isPrintable(*in)) *out++ = *in;
    }
    *out = '\0';
    return copy;
}

void hexdump(const uint8_t *buf, unsigned int len, int w) {
    const size_t width = w <= 0 ? 16 : static_cast<size_t>(w);
    for (size_t i = 0; i < len; i += width) {
        printf("0x%08zx: ", i);
        for (size_t j = i; j < i + width; ++j) {
            if (j < len)
                printf((j % 2) ? "%02x " : "%02x", buf[j]);
            else
                fputs((j % 2) ? "   " : "  ", stdout);
        }
        fputc(' ', stdout);
        for (size_t j = i; j < i + width && j < len; ++j) fputc(isprint(buf[j]) ? buf[j] : '.', stdout);
        fputc('\n', stdout);
    }
}

bool copy_file(const char *src, const char *dst) { return copy_regular_file(src, dst) == CopyResult::ok; }

const char *get_proc_name(int pid, int *ppid) {
    static char path[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UniqueFd f(open(path, O_RDONLY | O_CLOEXEC));
    if (!f) return nullptr;
    path[0] = '\0';
    const ssize_t n = read(f.get(), path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    path[sizeof path - 1] = '\0';
    char *open_paren = strchr(path, '(');
    // The name may itself hold ")": the kernel's line ends it at the last one.
    char *close_paren = strrchr(path, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return nullptr;
    if (close_paren[1] == '\0' || close_paren[2] == '\0') return nullptr;
    *close_paren = '\0';
    if (ppid != nullptr) {
        const char *blank = strchr(close_paren + 2, ' ');
        if (blank != nullptr) *ppid = atoi(blank + 1);
    }
    return open_paren + 1;
}
