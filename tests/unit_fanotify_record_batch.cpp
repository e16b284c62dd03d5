// A batch of fanotify records read from a pipe that stands for the group:
// what is queued while the batch is dated joins it, and what comes behind a
// full buffer waits for the next batch instead of being dated too early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/fanotify/fanotify_record.h"
#include "backend/fanotify/record_batch.h"
#include "common/fd.h"
#include "fan_record_bytes.h"

namespace {

using namespace fan_bytes;

// A record of an entry created in one directory. Its name is made 16 bytes
// long, for a record of 64 bytes: a read of the pipe, unlike one of a group,
// may end within a record, but not when the records divide its length.
Bytes created(std::string name) {
    name.resize(16, '.');
    Bytes b = record_bytes(
        {.mask = FAN_CREATE,
         .infos = {info_bytes(Info{.type = FAN_EVENT_INFO_TYPE_DFID_NAME, .handle = "dir", .name = name})}});
    EXPECT_EQ(b.size(), 64u);
    return b;
}

class Queue {
public:
    Queue() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        // Room for more than a whole batch.
        EXPECT_GE(fcntl(write_.get(), F_SETPIPE_SZ, 1 << 20), static_cast<int>(RecordBatch::buffer_size));
    }
    int group() const { return read_.get(); }
    // Queues records named prefix0, prefix1... until bytes have been queued.
    void fill(const std::string &prefix, size_t bytes) {
        for (size_t i = 0, done = 0; done < bytes; ++i) {
            const Bytes b = created(prefix + std::to_string(i));
            ASSERT_EQ(write(write_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
            done += b.size();
        }
    }

private:
    UniqueFd read_, write_;
};

std::vector<std::string> names(const std::vector<FanRecord> &records, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to && i < records.size(); ++i) {
        const std::string_view n = records[i].name;
        out.emplace_back(n.substr(0, n.find('.')));
    }
    return out;
}

TEST(RecordBatch, WhatIsQueuedWhileItIsDatedJoinsIt) {
    Queue q;
    q.fill("a", 1);
    RecordBatch batch;
    std::vector<size_t> dated_from;
    const auto date = [&](std::vector<FanRecord> &, size_t from, bool extends) {
        dated_from.push_back(from);
        EXPECT_EQ(extends, dated_from.size() > 1);
        // A directory renamed while the first read was dated.
        if (dated_from.size() == 1) q.fill("b", 1);
        return true;
    };
    ASSERT_EQ(batch.gather(q.group(), date), RecordBatch::Gathered::batch);
    EXPECT_EQ(dated_from, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(names(batch.records(), 0, batch.ready()), (std::vector<std::string>{"a0", "b0"}));
    batch.finish();
    EXPECT_TRUE(batch.empty());
}

// The prefix of the records queued while dating number n: "b<n>-". Appended,
// not added: g++ 12 misjudges "b" + std::string in Release (-Wrestrict).
std::string queued_while(size_t n) {
    std::string prefix = std::to_string(n);
    prefix.insert(prefix.begin(), 'b');
    prefix += '-';
    return prefix;
}

// A writer elsewhere keeps the queue from running dry. Once a read's records
// needed no answer of the kernel, nothing queued after it can date one: the
// batch ends there, and what came meanwhile waits for the next one.
TEST(RecordBatch, AReadThatAskedNothingEndsTheBatch) {
    struct Case {
        const char *what;
        std::vector<bool> asked;  // what each dating of the batch asked, in turn
        std::vector<std::string> batch;
    };
    const std::vector<Case> cases = {
        {"the first read asked nothing", {false}, {"a0"}},
        {"the first read asked, the second not", {true, false}, {"a0", "b1-0"}},
        {"each of three asked, the fourth not", {true, true, true, false}, {"a0", "b1-0", "b2-0", "b3-0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Queue q;
        q.fill("a", 1);
        RecordBatch batch;
        size_t dated = 0;
        const auto date = [&](std::vector<FanRecord> &, size_t, bool) {
            // One more record queued while each read is dated.
            q.fill(queued_while(++dated), 1);
            return dated <= c.asked.size() && c.asked[dated - 1];
        };
        ASSERT_EQ(batch.gather(q.group(), date), RecordBatch::Gathered::batch);
        EXPECT_EQ(dated, c.asked.size());
        EXPECT_EQ(names(batch.records(), 0, batch.ready()), c.batch);
        EXPECT_EQ(batch.ready(), batch.records().size());
        batch.finish();
        EXPECT_TRUE(batch.empty());
        // The record queued while the last read was dated starts the next
        // batch.
        std::vector<std::string> next;
        const auto again = [&](std::vector<FanRecord> &records, size_t, bool) {
            next = names(records, 0, records.size());
            return false;
        };
        ASSERT_EQ(batch.gather(q.group(), again), RecordBatch::Gathered::batch);
        EXPECT_EQ(next, (std::vector<std::string>{queued_while(dated) + "0"}));
    }
}

TEST(RecordBatch, BehindAFullBufferTheLatestReadWaitsForTheNextBatch) {
    Queue q;
    q.fill("a", RecordBatch::buffer_size);  // more than a first read
    RecordBatch batch;
    int dated = 0;
    const auto date = [&](std::vector<FanRecord> &, size_t, bool) {
        // Records keep coming while each read is dated.
        // Appended, not added: g++ 12 misjudges "b" + std::string in Release
        // (-Wrestrict).
        std::string prefix = std::to_string(++dated);
        prefix.insert(prefix.begin(), 'b');
        prefix += '-';
        if (dated < 10) q.fill(prefix, RecordBatch::min_room);
        return true;
    };
    ASSERT_EQ(batch.gather(q.group(), date), RecordBatch::Gathered::batch);
    const size_t ready = batch.ready();
    const size_t all = batch.records().size();
    ASSERT_GT(ready, 0u);
    ASSERT_LT(ready, all);
    EXPECT_EQ(ready, batch.latest());
    const std::vector<std::string> kept = names(batch.records(), ready, all);

    batch.finish();
    // The kept records, taken apart again, begin the next batch: dated with
    // what follows them, in their order.
    EXPECT_EQ(names(batch.records(), 0, batch.records().size()), kept);
    std::vector<std::string> next;
    const auto again = [&](std::vector<FanRecord> &records, size_t, bool) {
        next = names(records, 0, records.size());
        return true;
    };
    ASSERT_EQ(batch.gather(q.group(), again), RecordBatch::Gathered::batch);
    ASSERT_GT(next.size(), kept.size());
    EXPECT_EQ(std::vector<std::string>(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(kept.size())),
              kept);
}

}  // namespace
