// The lock runs take beside a file they replace: one holder at a time, the next waits for it.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/process.h"

namespace ulx {
namespace {

using std::chrono::milliseconds;

TEST(FileLock, OneHolderAtATimeAndTheNextWaitsForIt) {
    testing::TempDir dir;
    const std::string path = dir.file("keys.lock");
    std::string why;
    auto first = FileLock::acquire(path, milliseconds(0), why);
    ASSERT_TRUE(first) << why;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(FileLock::acquire(path, milliseconds(50), why));
    EXPECT_EQ(why, path + ": another run still holds the lock");
    // Let go while the next one waits: it gets the lock.
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(100));
        first.reset();
    });
    const auto second = FileLock::acquire(path, milliseconds(10000), why);
    release.join();
    EXPECT_TRUE(second) << why;
}

TEST(FileLock, OnlyARegularFileNotFollowedThroughALink) {
    testing::TempDir dir;
    std::string why;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(FileLock::acquire(dir.file("fifo"), milliseconds(0), why));
    EXPECT_EQ(why, dir.file("fifo") + ": not a regular file");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(FileLock::acquire(dir.file("link"), milliseconds(0), why));
    EXPECT_EQ(why, dir.file("link") + ": Too many levels of symbolic links");
    EXPECT_FALSE(FileLock::acquire(dir.file("none/x.lock"), milliseconds(0), why));
    EXPECT_EQ(why, dir.file("none/x.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace ulx
