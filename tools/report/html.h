// The report as one self-contained HTML page: inline style and inline SVG,
// no script, nothing fetched (its content security policy forbids it), so
// that it reads the same offline. Every text that comes from the log is
// escaped twice: as the text report escapes names (control bytes and bytes
// that are not UTF-8 as \xHH), then for HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "aggregate.h"

namespace report {

// Appends s for HTML text or an attribute value in double quotes.
void append_html(std::string &out, std::string_view s);
// Appends a text from the log: escaped as the text report escapes names,
// then for HTML.
void append_log_text(std::string &out, std::string_view s);

struct PageOptions {
    std::string source;  // the log's name, "-" for standard input
    size_t top = 50;     // rows of the tables of files, directories and processes
};

std::string render_page(const Aggregate &a, const PageOptions &o);

}  // namespace report
