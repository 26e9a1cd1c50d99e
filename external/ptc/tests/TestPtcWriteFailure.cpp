// Write failures are provoked with a real file size limit: the kernel then
// fails write() with EFBIG as it would on a full disk, whatever the user.
#include "pointcloud.h"
#include "PtcTestUtil.h"
#include "SyncWatch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

namespace furlo::ptc {
namespace {

namespace fs = std::filesystem;
using namespace furlo::ptc::test;

// Lowers the soft file size limit and ignores SIGXFSZ for its lifetime.
class FileSizeLimit {
public:
    // Saves the current limits before lowering only the soft one, so the destructor can put them
    // back. Exceeding the limit normally raises SIGXFSZ, whose default action ends the process;
    // with the signal ignored, the write fails with EFBIG instead. active_ records whether
    // setrlimit took effect.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    // Restores the limit before the handler, so no write can exceed the lowered limit while
    // SIGXFSZ is back at its old disposition.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return active_; }

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
    bool active_ = false;
};

// What a write under a limit did. refusedAfterFailure starts true so the check still holds when no
// point was refused. finished stays -1 when creation failed and finish was never called.
struct Outcome {
    bool created = false;
    int firstRefused = -1;  // index of the first point refused, -1 if none
    bool refusedAfterFailure = true;
    int finished = -1;
};

// The guard lives until return, so PtcFinishPointCloudFile also runs under the limit. At the first
// refused point, one more write is tried to check that the writer stays failed, and the loop stops
// there.
Outcome writeUnderLimit(const std::string& path, rlim_t limit, int points) {
    FileSizeLimit guard(limit);
    EXPECT_TRUE(guard.active());
    Outcome out;
    const char* types[] = {"float"};
    const char* names[] = {"_area"};
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 1, types, names, nullptr, nullptr, nullptr);
    out.created = cloud != nullptr;
    if (!cloud) return out;
    for (int i = 0; i < points; ++i) {
        float p[] = {static_cast<float>(i), 1, 2}, n[] = {0, 0, 1}, area = 1;
        if (PtcWriteDataPoint(cloud, p, n, 0.1f, &area) == 0) {
            out.firstRefused = i;
            out.refusedAfterFailure = PtcWriteDataPoint(cloud, p, n, 0.1f, &area) == 0;
            break;
        }
    }
    out.finished = PtcFinishPointCloudFile(cloud);
    return out;
}

// With one float variable the header is 188 + 12 = 200 bytes and each point is 24 bytes. So 64
// bytes cannot hold the header, and 200 + 240 holds ten points but not eleven. The 4 KiB case's
// 24,000 bytes are expected to stay buffered until finish, while 200000 points fill the buffer
// many times over.
TEST(PtcWriteFailure, LeavesNothingBehind) {
    const struct {
        const char* what;
        rlim_t limit;
        int points;
        bool created;
        bool refusedWhileWriting;
    } cases[] = {
        {"header does not fit", 64, 10, false, false},
        {"buffer flush fails while writing", 64 * 1024, 200000, true, true},
        {"final flush fails", 4 * 1024, 1000, true, false},
        {"header patch fits but points do not", 200 + 24 * 10, 11, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = freshTestDirectory();
        const fs::path path = dir / "cloud.ptc";
        const Outcome out = writeUnderLimit(path.string(), c.limit, c.points);

        EXPECT_EQ(out.created, c.created);
        if (c.created) {
            EXPECT_EQ(out.finished, 0);
            EXPECT_EQ(out.firstRefused >= 0, c.refusedWhileWriting);
            EXPECT_TRUE(out.refusedAfterFailure);
        }
        // In every case neither the requested file nor any temporary beside it may remain.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(directoryEntries(dir).empty());
    }
}

// Ten points make the file exactly 440 bytes, equal to the limit, which is not exceeded.
TEST(PtcWriteFailure, LimitJustLargeEnoughSucceeds) {
    const fs::path dir = freshTestDirectory();
    const fs::path path = dir / "cloud.ptc";
    const Outcome out = writeUnderLimit(path.string(), 200 + 24 * 10, 10);
    EXPECT_EQ(out.firstRefused, -1);
    EXPECT_EQ(out.finished, 1);
    EXPECT_EQ(fs::file_size(path), 200u + 24 * 10);
}

// A non-empty directory holds the requested name, so moving the finished file onto it fails.
// Finish must then return 0, remove its temporary and leave the directory untouched.
TEST(PtcWriteFailure, RenameFailureRemovesTheTemporaryFile) {
    const fs::path dir = freshTestDirectory();
    const fs::path path = dir / "cloud.ptc";
    fs::create_directories(path / "occupied");

    PtcPointCloud cloud =
        PtcCreatePointCloudFile(path.string().c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    float p[] = {1, 2, 3}, n[] = {0, 0, 1};
    ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 1, nullptr), 1);
    EXPECT_EQ(PtcFinishPointCloudFile(cloud), 0);
    EXPECT_EQ(directoryEntries(dir), std::vector<std::string>{"cloud.ptc"});
    EXPECT_TRUE(fs::is_directory(path / "occupied"));
}

// Returns -1 when creation fails, otherwise finish's result; the results of the individual writes
// are ignored.
int writeTenPoints(const fs::path& path) {
    PtcPointCloud cloud =
        PtcCreatePointCloudFile(path.string().c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!cloud) return -1;
    for (int i = 0; i < 10; ++i) {
        float p[] = {static_cast<float>(i), 0, 0}, n[] = {0, 0, 1};
        PtcWriteDataPoint(cloud, p, n, 1, nullptr);
    }
    return PtcFinishPointCloudFile(cloud);
}

// Returning false from the callback lets the sync succeed. The expected order is: the temporary
// file (cloud.ptc.tmp plus twelve hex digits) is synced while the final name does not exist yet,
// then the directory is synced after the rename.
TEST(PtcDurability, DataIsSyncedBeforeTheRenameAndTheRenameAfterIt) {
    const fs::path dir = freshTestDirectory();
    const fs::path path = dir / "cloud.ptc";
    struct Sync {
        std::string path;
        bool finalNameExisted;
    };
    std::vector<Sync> syncs;
    {
        SyncWatch watch([&](const std::string& synced) {
            syncs.push_back({synced, fs::exists(path)});
            return false;
        });
        ASSERT_EQ(writeTenPoints(path), 1);
    }
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_TRUE(std::regex_match(syncs[0].path, std::regex(".*/cloud\\.ptc\\.tmp[0-9a-f]{12}"))) << syncs[0].path;
    EXPECT_FALSE(syncs[0].finalNameExisted);
    EXPECT_EQ(fs::path(syncs[1].path), fs::canonical(dir));
    EXPECT_TRUE(syncs[1].finalNameExisted);
    EXPECT_EQ(OpenedCloud(path).infoInt("npoints"), 10);
}

TEST(PtcDurability, FailedSyncIsAFailedWrite) {
    const struct {
        const char* what;
        bool failFile;
        bool oldFileKept;
    } cases[] = {
        {"the file cannot be synced", true, true},
        {"the rename cannot be synced", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = freshTestDirectory();
        const fs::path path = dir / "cloud.ptc";
        writeFileBytes(path, "older cloud");
        int finished = -1, error = 0;
        {
            // Returning true fails the sync. With failFile set, non-directory paths (the temporary
            // file) fail; otherwise only the directory sync fails. errno is read straight after
            // finish, before anything else can change it.
            SyncWatch watch([&](const std::string& synced) { return fs::is_directory(synced) != c.failFile; });
            finished = writeTenPoints(path);
            error = errno;
        }
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(error, EIO);
        // A failed file sync happens before the rename, so the older file survives. A failed
        // directory sync comes after the rename, and the test then expects no file at all under
        // the name.
        if (c.oldFileKept) {
            EXPECT_EQ(directoryEntries(dir), std::vector<std::string>{"cloud.ptc"});
            EXPECT_EQ(readFileBytes(path), "older cloud");
        } else {
            EXPECT_TRUE(directoryEntries(dir).empty());
        }
    }
}

}  // namespace
}  // namespace furlo::ptc
