// Whole files: read up to a bound, written in one piece or not at all.
#include "platform/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace ulx {
namespace {

using testing::readFile;
using testing::TempDir;

TEST(WholeFile, ReadsARegularFileUpToItsBound) {
    TempDir dir;
    const std::string path = testing::writeFile(dir.file("f"), std::string(100, 'a'), 0644);
    std::string why;
    EXPECT_EQ(readWholeFile(path, 100, &why), Bytes(100, 'a'));
    EXPECT_FALSE(readWholeFile(path, 99, &why).has_value());
    EXPECT_EQ(why, "file too large");
    EXPECT_FALSE(readWholeFile(dir.path(), 100, &why).has_value());
    EXPECT_EQ(why, "not a regular file");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(readWholeFile(dir.file("fifo"), 100, &why).has_value());
    EXPECT_EQ(why, "not a regular file");
    EXPECT_FALSE(readWholeFile(dir.file("none"), 100, &why).has_value());
    EXPECT_EQ(why, "cannot open file: No such file or directory");
}

TEST(WholeFile, WritesInOnePieceAndReplacesWhatWasThere) {
    TempDir dir;
    const std::string path = dir.file("out");
    std::string why;
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(writeWholeFile(path, Bytes{1, 2, 3}, 0644, &why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(readFile(path), std::string("\x01\x02\x03"));
    // A private file, written over a link: the link goes, what it named stays.
    const std::string other = testing::writeFile(dir.file("other"), "kept", 0644);
    ASSERT_EQ(::symlink(other.c_str(), dir.file("link").c_str()), 0);
    ASSERT_TRUE(writeWholeFile(dir.file("link"), Bytes{9}, 0600, &why)) << why;
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(other), "kept");
    ::umask(mask);
    // A folder that is not there: nothing written, the reason given.
    EXPECT_FALSE(writeWholeFile(dir.file("no/such/out"), Bytes{1}, 0644, &why));
    EXPECT_NE(why.find("cannot create a file beside " + dir.file("no/such/out")),
              std::string::npos)
        << why;
    // A file in the place of the target's folder: the write fails and leaves nothing behind.
    EXPECT_FALSE(writeWholeFile(path + "/x", Bytes{1}, 0644, &why));
}

}  // namespace
}  // namespace ulx
