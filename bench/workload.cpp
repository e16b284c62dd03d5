// Deterministic file-system workloads for the benchmark.
//
//   workload tree ROOT D          a tree of D directories under ROOT (mixed
//                                 depth and fan-out); their list goes to
//                                 ROOT.dirs beside it
//   workload burst ROOT N K       N files, each created, written, closed,
//                                 renamed and deleted (7 inotify events),
//                                 spread over K directories of ROOT's tree
//   workload writes DIR N K       N writes of a line, one write call each,
//                                 to K files in DIR that are kept open
//                                 (as logs and databases are written)
//
// The burst takes its directories from ROOT.dirs: listing the tree itself
// would make every watched directory report its own opening and closing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Breadth-first: each directory gets between 1 and 12 children, chosen by a
// fixed generator, so trees are the same on every run and mix shallow wide
// levels with deep narrow ones.
int make_tree(const std::string &root, long count) {
    std::vector<std::string> queue{root};
    uint32_t seed = 12345;
    long made = 0;
    for (size_t i = 0; made < count; ++i) {
        if (i == queue.size()) i = 0;  // only when every branch got 0: cannot happen with >= 1
        seed = seed * 1103515245u + 12345u;
        const int children = 1 + static_cast<int>((seed >> 16) % 12);
        for (int c = 0; c < children && made < count; ++c) {
            std::string d = queue[i] + "/d" + std::to_string(c);
            if (mkdir(d.c_str(), 0755) != 0) {
                perror(d.c_str());
                return 1;
            }
            queue.push_back(std::move(d));
            ++made;
        }
    }
    FILE *list = fopen((root + ".dirs").c_str(), "w");
    if (list == nullptr) return 1;
    for (const std::string &d : queue) fprintf(list, "%s\n", d.c_str());
    return fclose(list) == 0 ? 0 : 1;
}

void read_dirs(const std::string &root, std::vector<std::string> &out) {
    FILE *list = fopen((root + ".dirs").c_str(), "r");
    if (list == nullptr) return;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, list)) > 0) out.emplace_back(line, static_cast<size_t>(n - 1));
    free(line);
    fclose(list);
}

int burst(const std::string &root, long n, long k) {
    std::vector<std::string> dirs;
    read_dirs(root, dirs);
    if (dirs.empty()) return 1;
    // K directories spread evenly over the tree.
    std::vector<std::string> targets;
    for (long i = 0; i < k; ++i) targets.push_back(dirs[(static_cast<size_t>(i) * dirs.size()) / k]);
    const char data[] = "some bytes of content\n";
    for (long i = 0; i < n; ++i) {
        const std::string &d = targets[static_cast<size_t>(i % k)];
        const std::string a = d + "/f" + std::to_string(i);
        const std::string b = a + ".r";
        const int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // CREATE, OPEN
        if (fd < 0) {
            perror(a.c_str());
            return 1;
        }
        if (write(fd, data, sizeof data - 1) < 0) return 1;  // MODIFY
        close(fd);                                           // CLOSE_WRITE
        if (rename(a.c_str(), b.c_str()) != 0) return 1;     // MOVED_FROM, MOVED_TO
        if (unlink(b.c_str()) != 0) return 1;                // DELETE
    }
    return 0;
}

int writes(const std::string &dir, long n, long k) {
    std::vector<int> fds;
    for (long i = 0; i < k; ++i) {
        const std::string f = dir + "/log" + std::to_string(i);
        const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            perror(f.c_str());
            return 1;
        }
        fds.push_back(fd);
    }
    const char line[] = "one more line of a log\n";
    for (long i = 0; i < n; ++i)
        if (write(fds[static_cast<size_t>(i % k)], line, sizeof line - 1) < 0) return 1;
    for (const int fd : fds) close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "tree") == 0) return make_tree(argv[2], atol(argv[3]));
    if (argc == 5 && strcmp(argv[1], "burst") == 0) return burst(argv[2], atol(argv[3]), atol(argv[4]));
    if (argc == 5 && strcmp(argv[1], "writes") == 0) return writes(argv[2], atol(argv[3]), atol(argv[4]));
    fprintf(stderr, "usage: %s tree ROOT D | burst ROOT N K | writes DIR N K\n", argv[0]);
    return 2;
}
