// A thread that makes files dir/f0, dir/f1, ... (each created, written and
// closed) without pause until it is stopped: events that keep coming while a
// test does something else. It always stops and is joined, however the test
// ends.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "files.h"

namespace tst {

class FileMaker {
public:
    explicit FileMaker(std::string dir)
        : dir_(std::move(dir)), thread_([this] {
              for (int i = 0; !stop_; ++i) {
                  write_file(dir_ + "/f" + std::to_string(i), "x");
                  made_ = i + 1;
              }
          }) {}
    ~FileMaker() { stop(); }
    FileMaker(const FileMaker &) = delete;
    FileMaker &operator=(const FileMaker &) = delete;

    // Stops and joins; returns the number of files made.
    int stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return made_;
    }
    int made() const { return made_; }
    // The path of file number i.
    std::string path(int i) const { return dir_ + "/f" + std::to_string(i); }

private:
    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<int> made_{0};
    std::thread thread_;
};

}  // namespace tst
