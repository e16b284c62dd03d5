// What the report writer makes of one event, captured as a string, for unit
// tests of the report formats.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend.h"

namespace tst {

inline std::string report_of(const FileMonitor &fm, const FileMonitorEvent &ev) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    if (out == nullptr) return "<open_memstream failed>";
    write_report(out, &fm, &ev);
    fclose(out);
    std::string s(buf, size);
    free(buf);
    return s;
}

}  // namespace tst
