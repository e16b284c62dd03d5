#include "timestamp.h"

#include <ctime>

#include "frontend.h"

namespace {

// The batch read last; sec is 0 until a backend said it read one.
WallTime batch_read;

}  // namespace

WallTime wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec / 1000)};
}

WallTime decode_time(uint64_t encoded) {
    return WallTime{static_cast<int64_t>(encoded >> 20), static_cast<int32_t>(encoded & 0xfffff)};
}

void append_rfc3339(std::string &out, WallTime t) {
    // Events come many a second: the part up to the second is made once for
    // each second.
    static int64_t cached_sec = -1;
    static char head[32];
    if (t.sec != cached_sec) {
        const time_t sec = static_cast<time_t>(t.sec);
        tm utc{};
        gmtime_r(&sec, &utc);
        strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S.", &utc);
        cached_sec = t.sec;
    }
    out += head;
    char digits[7];
    int32_t u = t.usec < 0 || t.usec > 999999 ? 0 : t.usec;
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + u % 10);
        u /= 10;
    }
    out.append(digits, 6);
    out += 'Z';
}

void note_batch_read() { batch_read = wall_now(); }

WallTime event_read_time(const FileMonitorEvent *ev) {
    if (ev->tstamp != 0) return decode_time(ev->tstamp);
    return batch_read.sec != 0 ? batch_read : wall_now();
}
