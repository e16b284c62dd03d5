#include "timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "html.h"
#include "time_text.h"

namespace report {

namespace {

constexpr double width = 1000, height = 230;
constexpr double left = 60, right = 16, top = 14, plot_h = 170;
constexpr double plot_w = width - left - right;
constexpr double axis_y = top + plot_h;
// At most this many bars: wider buckets beyond.
constexpr int64_t most_slots = 600;

const char *const colours[stats::column_count] = {
    "#2e7d32",  // create_file
    "#81c784",  // create_dir
    "#c62828",  // delete
    "#8e24aa",  // rename
    "#1565c0",  // content_modified
    "#f9a825",  // stat_changed
    "#00838f",  // open
    "#90a4ae",  // close
    "#5c6bc0",  // close_writable
    "#6d4c41",  // unknown
};

std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// The width of a bar in seconds: the narrowest that is a multiple of the
// timeline's own buckets and leaves at most most_slots bars over the span.
int64_t slot_seconds(int64_t span, int64_t granularity) {
    static const int64_t widths[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                     600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    for (const int64_t w : widths)
        if (w % granularity == 0 && span / w + 1 <= most_slots) return w;
    // Past a day, the timeline's buckets double: so do the bars, from the
    // wider of the two.
    int64_t w = std::max<int64_t>(86400, granularity);
    while (span / w + 1 > most_slots) w *= 2;
    return w;
}

// The height of a count of n on an axis of h for counts up to ymax, on a
// scale of log(1 + n): one axis for every bar, so that heights compare, on
// which a second of 3 events beside one of 30000 still stands about a
// seventh as tall instead of vanishing, as it would on a linear axis after a
// burst.
double log_height(uint64_t n, uint64_t ymax, double h) {
    if (n == 0 || ymax == 0) return 0;
    return h * std::log10(1.0 + static_cast<double>(n)) / std::log10(1.0 + static_cast<double>(ymax));
}

struct Frame {
    int64_t base;   // first second of the first slot
    int64_t slot;   // seconds a slot spans
    int64_t slots;  // number of slots
    double slot_px;
    uint64_t ymax;

    double x_of_second(double s) const { return left + (s - static_cast<double>(base)) / slot * slot_px; }
    double bar_h(uint64_t n) const { return log_height(n, ymax, plot_h); }
};

// A round number not below v: 1, 2 or 5 times a power of ten.
uint64_t round_up(uint64_t v) {
    uint64_t p = 1;
    for (;;) {
        for (const uint64_t m : {1, 2, 5})
            if (m * p >= v) return m * p;
        p *= 10;
    }
}

std::string counts_text(const stats::Counts &c) {
    std::string s;
    for (size_t i = 0; i < stats::column_count; ++i) {
        if (c.by_type[i] == 0) continue;
        s += s.empty() ? "" : ", ";
        s += stats::column_name(i);
        s += ' ';
        s += std::to_string(c.by_type[i]);
    }
    return s;
}

void append_bar(std::string &out, const Frame &f, int64_t start, const stats::Counts &c) {
    const double x = f.x_of_second(static_cast<double>(start));
    const double w = f.slot_px >= 3 ? f.slot_px * 0.8 : f.slot_px;
    out += "<g class=\"bar\" data-start=\"" + std::to_string(start) + "\" data-seconds=\"" +
           std::to_string(f.slot) + "\" data-count=\"" + std::to_string(c.total) + "\"><title>";
    out += format_seconds(start * 1000000) + " UTC";
    if (f.slot > 1) out += " + " + std::to_string(f.slot) + " s";
    out += ": " + std::to_string(c.total) + " events (" + counts_text(c) + ")</title>";
    // The bar's height is its total's; each type takes its share of it.
    const double total_h = f.bar_h(c.total);
    double y = axis_y;
    for (size_t i = 0; i < stats::column_count; ++i) {
        if (c.by_type[i] == 0) continue;
        const double h = total_h * static_cast<double>(c.by_type[i]) / static_cast<double>(c.total);
        y -= h;
        out += "<rect data-type=\"";
        out += stats::column_type_name(i);
        out += "\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
               "\" fill=\"" + colours[i] + "\"/>";
    }
    out += "</g>";
}

const char *marker_class(const std::string &type) {
    if (type == "TRAWLET_LOST" || type == "seq gap") return "lost";
    if (type == "TRAWLET_STOP") return "stop";
    return "start";
}

void append_marker(std::string &out, const Frame &f, const Lifecycle &m) {
    const double x = f.x_of_second(static_cast<double>(*m.time_us) / 1e6);
    const char *cls = marker_class(m.type);
    out += "<g class=\"mark ";
    out += cls;
    out += "\" data-type=\"";
    append_log_text(out, m.type);
    out += "\"><title>";
    append_log_text(
        out, format_clock_us(*m.time_us) + " UTC " + m.type + (m.detail.empty() ? "" : ": " + m.detail));
    out += "</title><line x1=\"" + num(x) + "\" y1=\"" + num(top - 4) + "\" x2=\"" + num(x) + "\" y2=\"" +
           num(axis_y) + "\"/><text x=\"" + num(x + 2) + "\" y=\"" + num(top + 4) + "\">";
    out += std::string(cls) == "lost" ? "lost" : std::string(cls) == "stop" ? "stop" : "start";
    out += "</text></g>";
}

void append_axes(std::string &out, const Frame &f) {
    out += "<g class=\"axis\"><line x1=\"" + num(left) + "\" y1=\"" + num(axis_y) + "\" x2=\"" +
           num(width - right) + "\" y2=\"" + num(axis_y) + "\"/>";
    // The count axis: its powers of ten, and its top.
    std::vector<uint64_t> ticks;
    for (uint64_t v = 1; v < f.ymax; v *= 10) ticks.push_back(v);
    ticks.push_back(f.ymax);
    for (const uint64_t v : ticks) {
        const double y = axis_y - f.bar_h(v);
        out += "<line class=\"grid\" x1=\"" + num(left) + "\" y1=\"" + num(y) + "\" x2=\"" +
               num(width - right) + "\" y2=\"" + num(y) + "\"/><text class=\"y\" x=\"" + num(left - 6) +
               "\" y=\"" + num(y + 4) + "\">" + std::to_string(v) + "</text>";
    }
    // The time axis: at most eight labels, on slot boundaries.
    const int64_t every = std::max<int64_t>(1, (f.slots + 7) / 8);
    for (int64_t i = 0; i < f.slots; i += every) {
        const int64_t s = f.base + i * f.slot;
        const double x = f.x_of_second(static_cast<double>(s));
        out += "<text class=\"x\" x=\"" + num(x) + "\" y=\"" + num(axis_y + 16) + "\">" +
               format_clock(s * 1000000) + "</text>";
    }
    out += "</g>";
}

// The frame that holds every bucket and every marker.
Frame frame_of(const Aggregate &a, const std::map<int64_t, stats::Counts> &stored) {
    int64_t lo = stored.empty() ? INT64_MAX : stored.begin()->first;
    int64_t hi = stored.empty() ? INT64_MIN : stored.rbegin()->first;
    for (const Lifecycle &m : a.markers()) {
        lo = std::min(lo, seconds_of(*m.time_us));
        hi = std::max(hi, seconds_of(*m.time_us));
    }
    Frame f{};
    f.slot = slot_seconds(hi - lo, a.timeline().granularity());
    f.base = bucket_of(lo, f.slot);
    f.slots = (bucket_of(hi, f.slot) - f.base) / f.slot + 1;
    f.slot_px = plot_w / static_cast<double>(f.slots);
    return f;
}

// The width in seconds of the bars of a directory's strip: the frame's, when
// its buckets fit in them; the buckets' own, when they are wider.
int64_t strip_unit(const Frame &f, int64_t granularity) {
    return f.slot % granularity == 0 ? f.slot : granularity;
}

std::map<int64_t, uint64_t> strip_bars(const std::map<int64_t, uint64_t> &cells, int64_t unit) {
    std::map<int64_t, uint64_t> bars;
    for (const auto &[start, n] : cells) bars[bucket_of(start, unit)] += n;
    return bars;
}

constexpr double strip_h = 40, strip_top = 4, strip_plot = 32;

void append_strip(std::string &out, const Frame &f, const std::map<int64_t, uint64_t> &bars, int64_t unit,
                  uint64_t ymax) {
    const double base_y = strip_top + strip_plot;
    out += "<svg class=\"strip\" viewBox=\"0 0 " + num(width) + " " + num(strip_h) +
           "\" role=\"img\" aria-label=\"events over time\" data-ymax=\"" + std::to_string(ymax) +
           "\" data-plot-height=\"" + num(strip_plot) + "\"><line class=\"grid\" x1=\"" + num(left) +
           "\" y1=\"" + num(base_y) + "\" x2=\"" + num(width - right) + "\" y2=\"" + num(base_y) + "\"/>";
    const double w = std::max(1.0, f.slot_px * static_cast<double>(unit) / static_cast<double>(f.slot) * 0.8);
    for (const auto &[start, n] : bars) {
        const double h = log_height(n, ymax, strip_plot);
        // A bucket wider than the frame's bars may begin before its first.
        const double x = std::max(left, f.x_of_second(static_cast<double>(start)));
        out += "<rect class=\"bar\" data-start=\"" + std::to_string(start) + "\" data-seconds=\"" +
               std::to_string(unit) + "\" data-count=\"" + std::to_string(n) + "\" x=\"" + num(x) +
               "\" y=\"" + num(base_y - h) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
               "\" fill=\"#1565c0\"><title>" + format_seconds(start * 1000000) + " UTC";
        if (unit > 1) out += " + " + std::to_string(unit) + " s";
        out += ": " + std::to_string(n) + " events</title></rect>";
    }
    out += "</svg>";
}

}  // namespace

void append_dir_timelines(std::string &out, const Aggregate &a, size_t n) {
    const std::map<int64_t, stats::Counts> &stored = a.timeline().buckets();
    if (stored.empty()) return;
    const Frame f = frame_of(a, stored);
    const DirTimelines &dt = a.dir_timelines();
    const int64_t unit = strip_unit(f, dt.granularity());
    const std::vector<stats::Row> rows = a.directories().top(n);
    std::vector<std::map<int64_t, uint64_t>> bars;
    uint64_t ymax = 1;
    for (const stats::Row &r : rows) {
        const std::map<int64_t, uint64_t> *cells = dt.of(r.name);
        bars.push_back(cells != nullptr ? strip_bars(*cells, unit) : std::map<int64_t, uint64_t>{});
        for (const auto &[start, count] : bars.back()) ymax = std::max(ymax, count);
    }
    out += "<section id=\"dir-timelines\"><h2>Busiest directories over time</h2><p class=\"note\">The " +
           std::to_string(rows.size()) + " busiest directories, events per " +
           (unit == 1 ? std::string("second") : std::to_string(unit) + " s") +
           " on the timeline's time axis, on one logarithmic count axis for all of them (up to " +
           std::to_string(ymax) + " events).";
    if (dt.not_followed() != 0)
        out += " " + std::to_string(dt.not_followed()) + " events of directories first seen past the " +
               std::to_string(dt.followed()) + " directories followed over time are not drawn.";
    out += "</p>";
    for (size_t i = 0; i < rows.size(); ++i) {
        out += "<div class=\"dirtime\"><div class=\"note\"><code class=\"path\">";
        append_log_text(out, rows[i].name);
        out += "</code> " + std::to_string(rows[i].counts->total) + " events";
        if (dt.of(rows[i].name) == nullptr) out += "; not followed over time (past the bound)";
        out += "</div>";
        append_strip(out, f, bars[i], unit, ymax);
        out += "</div>";
    }
    out += "</section>\n";
}

void append_timeline(std::string &out, const Aggregate &a) {
    const std::map<int64_t, stats::Counts> &stored = a.timeline().buckets();
    if (stored.empty() && a.markers().empty()) {
        out +=
            "<p class=\"note\">No record in this log carries a time: a plain -J log of the inotify backend "
            "has none (the fanotify backend's \"timestamp\" and the envelope's \"ts\" give one).</p>";
        return;
    }
    Frame f = frame_of(a, stored);
    std::map<int64_t, stats::Counts> bars;
    for (const auto &[start, c] : stored) {
        stats::Counts &into = bars[bucket_of(start, f.slot)];
        for (size_t i = 0; i < stats::column_count; ++i) into.add(i, c.by_type[i]);
    }
    uint64_t most = 1;
    for (const auto &[start, c] : bars) most = std::max(most, c.total);
    f.ymax = round_up(most);

    // Appended piece by piece: g++ 12 misreads a string built by inserting
    // in front of a temporary as an overlapping copy (-Wrestrict).
    out += "<p class=\"note\">Events per ";
    out += f.slot == 1 ? std::string("second") : std::to_string(f.slot) + " s";
    out += ", stacked by type; times in UTC.";
    if (a.events_without_time() != 0) {
        out += ' ';
        out += std::to_string(a.events_without_time());
        out += " events carry no time and are not drawn.";
    }
    if (a.markers_past_cap() != 0) {
        out += ' ';
        out += std::to_string(a.markers_past_cap());
        out += " losses, starts and stops past the bound of the markers are not marked.";
    }
    out +=
        " The count axis is logarithmic (the height of a bar grows with log(1 + events)), so that the "
        "quiet seconds after a burst stay visible.</p>\n<svg id=\"timeline-svg\" viewBox=\"0 0 " +
        num(width) + " " + num(height) +
        "\" role=\"img\" aria-label=\"events per second\" data-slot-seconds=\"" + std::to_string(f.slot) +
        "\" data-ymax=\"" + std::to_string(f.ymax) + "\" data-plot-height=\"" + num(plot_h) + "\">";
    append_axes(out, f);
    for (const auto &[start, c] : bars) append_bar(out, f, start, c);
    for (const Lifecycle &m : a.markers()) append_marker(out, f, m);
    out += "</svg>\n<ul class=\"legend\">";
    const stats::Counts &all = a.files().all();
    for (size_t i = 0; i < stats::column_count; ++i) {
        if (all.by_type[i] == 0) continue;
        out += "<li><span class=\"swatch\" style=\"background:";
        out += colours[i];
        out += "\"></span>";
        out += stats::column_name(i);
        out += "</li>";
    }
    bool shown[3] = {false, false, false};
    for (const Lifecycle &m : a.markers()) {
        const std::string cls = marker_class(m.type);
        shown[cls == "lost" ? 0 : cls == "stop" ? 1 : 2] = true;
    }
    if (shown[0]) out += "<li><span class=\"swatch lost\"></span>loss</li>";
    if (shown[1]) out += "<li><span class=\"swatch stop\"></span>stop</li>";
    if (shown[2]) out += "<li><span class=\"swatch start\"></span>start</li>";
    out += "</ul>\n";
}

}  // namespace report
