// The floor: watch every directory of a tree and read its notifications in
// big batches, counting them, with nothing reported.
//
//   bare_reader ROOT EXPECTED   prints "done N" once EXPECTED notifications
//                               were read, then waits to be killed
#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const long expected = atol(argv[2]);
    const int fd = inotify_init1(IN_CLOEXEC);
    // List everything first and watch afterwards, so that the listing
    // itself queues nothing.
    std::vector<std::string> dirs{argv[1]};
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (DIR *dir = opendir(dirs[i].c_str())) {
            while (const dirent *de = readdir(dir))
                if (de->d_type == DT_DIR && de->d_name[0] != '.') dirs.push_back(dirs[i] + "/" + de->d_name);
            closedir(dir);
        }
    }
    for (const std::string &d : dirs) inotify_add_watch(fd, d.c_str(), IN_ALL_EVENTS);
    alignas(inotify_event) static char buf[256 * 1024];
    long seen = 0;
    while (seen < expected) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return 1;
        // Batched reads: while notifications trickle in, let some gather
        // before the next read instead of waking for each one.
        if (n < 16 * 1024) {
            static const timespec gather{0, 200'000};
            nanosleep(&gather, nullptr);
        }
        for (ssize_t off = 0; off < n;) {
            const auto *ie = reinterpret_cast<const inotify_event *>(buf + off);
            if (!(ie->mask & IN_ISDIR)) ++seen;
            off += static_cast<ssize_t>(sizeof *ie + ie->len);
        }
    }
    printf("done %ld\n", seen);
    fflush(stdout);
    pause();
}
