// The monitor's own output files as the fanotify backend knows them: by the
// handle of the open file, whatever its name, and until the monitor's own
// close of a file it let go of.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "backend/fanotify/own_handles.h"
#include "own_output.h"
#include "temp_dir.h"

namespace {

using tst::TempDir;

constexpr int32_t self = 100;
constexpr int32_t reader = 200;

// The key and filesystem id a record would carry for the file at path.
struct Id {
    std::string key;
    uint64_t fsid = 0;
};
Id id_of(const std::string &path) {
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + MAX_HANDLE_SZ];
    } h;
    h.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    Id id;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), &h.fh, &mount_id, 0) != 0) return id;
    struct statfs sfs {};
    statfs(path.c_str(), &sfs);
    memcpy(&id.fsid, &sfs.f_fsid, sizeof id.fsid);
    // As a record lays it out: the filesystem id, then the file_handle.
    id.key.assign(reinterpret_cast<const char *>(&id.fsid), sizeof id.fsid);
    id.key.append(reinterpret_cast<const char *>(&h.fh.handle_bytes), sizeof h.fh.handle_bytes);
    id.key.append(reinterpret_cast<const char *>(&h.fh.handle_type), sizeof h.fh.handle_type);
    id.key.append(reinterpret_cast<const char *>(h.fh.f_handle), h.fh.handle_bytes);
    return id;
}

FanRecord record(const Id &id, uint64_t mask, int32_t pid) {
    FanRecord r;
    r.mask = mask;
    r.pid = pid;
    r.child = id.key;
    r.child_fsid = id.fsid;
    return r;
}

class OwnHandlesTest : public testing::Test {
protected:
    void SetUp() override {
        const Id probe = id_of(dir.path());
        if (probe.key.empty()) GTEST_SKIP() << "no file handles on " << dir.path();
    }
    uint64_t add(const std::string &path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        const uint64_t id = outputs.add(fd, true);
        close(fd);
        return id;
    }

    TempDir dir;
    OwnOutputs outputs;
    OwnHandles own{outputs};
};

// Whoever reads, renames or deletes the file, it is the monitor's; another
// file, or the same handle on another filesystem, is not.
TEST_F(OwnHandlesTest, EveryRecordOfTheFileWhateverItsName) {
    const std::string log = dir / "log";
    add(log);
    const Id mine = id_of(log);
    EXPECT_TRUE(own.claims(record(mine, FAN_ACCESS, reader), self));
    EXPECT_TRUE(own.claims(record(mine, FAN_CLOSE_NOWRITE, reader), self));
    ASSERT_EQ(rename(log.c_str(), (dir / "log.1").c_str()), 0);
    EXPECT_TRUE(own.claims(record(mine, FAN_RENAME, reader), self));
    EXPECT_TRUE(outputs.take_suspicion());  // a name of it went
    EXPECT_TRUE(own.claims(record(mine, FAN_MODIFY, self), self));

    const std::string other = dir / "other";
    close(open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_FALSE(own.claims(record(id_of(other), FAN_ACCESS, reader), self));
    Id elsewhere = mine;
    elsewhere.fsid ^= 1;
    elsewhere.key[0] = static_cast<char>(elsewhere.key[0] ^ 1);
    EXPECT_FALSE(own.claims(record(elsewhere, FAN_ACCESS, reader), self));
    EXPECT_FALSE(own.claims(record(Id{}, FAN_ACCESS, reader), self));  // no object named
}

// A file a reopen let go of is the monitor's until its own close of it
// comes in the stream; a reader's close does not end it.
TEST_F(OwnHandlesTest, ALetGoFileUntilTheMonitorsClose) {
    const std::string log = dir / "log";
    const uint64_t old = add(log);
    const Id first = id_of(log);
    EXPECT_TRUE(own.claims(record(first, FAN_MODIFY, self), self));
    ASSERT_EQ(rename(log.c_str(), (dir / "log.1").c_str()), 0);
    add(log);
    outputs.close(old);
    EXPECT_TRUE(own.claims(record(first, FAN_ACCESS, reader), self));
    EXPECT_TRUE(own.claims(record(first, FAN_CLOSE_WRITE, reader), self));
    EXPECT_NE(outputs.find(old), nullptr);
    EXPECT_TRUE(own.claims(record(first, FAN_MODIFY | FAN_CLOSE_WRITE, self), self));
    EXPECT_EQ(outputs.find(old), nullptr);
    EXPECT_FALSE(own.claims(record(first, FAN_ACCESS, reader), self));
    EXPECT_TRUE(own.claims(record(id_of(log), FAN_ACCESS, reader), self));
}

}  // namespace
