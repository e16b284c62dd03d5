// Fuzz target of trawlet-report: any bytes, read as a log line by line, make
// a page that is well-formed UTF-8, holds no control byte but the line feed,
// and whose every tag is one the page itself writes: nothing from the log
// reaches it unescaped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aggregate.h"
#include "html.h"
#include "utf8_check.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view page, size_t at) {
    const size_t from = at > 60 ? at - 60 : 0;
    fprintf(stderr, "property broken: %s at %zu: %.*s\n", what, at,
            static_cast<int>(std::min<size_t>(120, page.size() - from)), page.data() + from);
    abort();
}

bool known_tag(std::string_view name) {
    static const char *const tags[] = {
        "!DOCTYPE", "html",  "head", "meta", "title", "style",   "body",    "header",  "h1",
        "h2",       "p",     "code", "dl",   "dt",    "dd",      "span",    "a",       "table",
        "thead",    "tbody", "tr",   "th",   "td",    "section", "svg",     "g",       "rect",
        "line",     "text",  "ul",   "li",   "b",     "wbr",     "details", "summary", "div"};
    for (const char *t : tags)
        if (name == t) return true;
    return false;
}

void check_page(std::string_view page) {
    if (!check::code_points(page)) fail("not UTF-8", page, 0);
    for (size_t i = 0; i < page.size(); ++i) {
        const auto c = static_cast<unsigned char>(page[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) fail("a control byte", page, i);
        if (c != '<') continue;
        size_t j = i + 1;
        if (j < page.size() && page[j] == '/') ++j;
        size_t end = j;
        while (end < page.size() && page[end] != ' ' && page[end] != '>' && page[end] != '/') ++end;
        if (!known_tag(page.substr(j, end - j))) fail("a tag the page does not write", page, i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    report::Limits limits;
    limits.paths = 8;
    limits.processes = 4;
    limits.process_files = 8;
    limits.changes = 4;
    limits.lifecycle = 4;
    limits.markers = 4;
    limits.timeline_buckets = 16;
    limits.path_bytes = 4096;  // a few long names fill the byte bounds too
    limits.text_bytes = 8192;
    report::Aggregate a(limits);
    uint64_t n = 0;
    for (size_t at = 0; at <= in.size();) {
        size_t nl = in.find('\n', at);
        if (nl == std::string_view::npos) nl = in.size();
        a.add_line(in.substr(at, nl - at), ++n, false);
        at = nl + 1;
    }
    check_page(report::render_page(a, {"fuzz", 3}));
    return 0;
}
