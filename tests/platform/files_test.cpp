// Files by name: a regular file read whole and refused in every other shape, a small file of any
// kind, a file replaced at once.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace ulx::platform {
namespace {

using testing::TempDir;

// The stream is a temporary that closes at the end of its statement, so the content is written out
// before the path is returned. An existing file of that name is overwritten.
std::string put(const TempDir& dir, const std::string& name, const std::string& content) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(Files, ARegularFileIsReadWholeAndNothingElseIs) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // never waited for
    // The limit is inclusive: five bytes pass with a maximum of 5, six do not. Building the table
    // also creates the files that the checks after the loop read again.
    const struct {
        std::string path;
        uint64_t max;
        FileFault fault;
    } cases[] = {
        {put(dir, "image", "12345"), 5, FileFault::None},
        {put(dir, "empty", ""), 5, FileFault::None},
        {put(dir, "large", "123456"), 5, FileFault::TooLarge},
        {dir.file("missing"), 5, FileFault::CannotOpen},
        {dir.path(), 5, FileFault::NotRegular},
        {dir.file("fifo"), 5, FileFault::NotRegular},
        {"/dev/null", 5, FileFault::NotRegular},
    };
    for (const auto& c : cases) {
        const RegularFile file = readRegularFile(c.path, c.max);
        EXPECT_EQ(file.fault, c.fault) << c.path;
        // Data is present exactly when there is no fault, so the empty file gives present but
        // empty data, distinct from a refusal.
        EXPECT_EQ(file.data.has_value(), c.fault == FileFault::None) << c.path;
    }
    EXPECT_EQ(*readRegularFile(dir.file("image"), 5).data, (Bytes{'1', '2', '3', '4', '5'}));
    // The size is reported even though the content was refused.
    EXPECT_EQ(readRegularFile(dir.file("large"), 5).size, 6u);
    EXPECT_EQ(readRegularFile(dir.file("missing"), 5).reason, "No such file or directory");
}

TEST(Files, SmallFilesOfAnyKindAndTheirReasons) {
    TempDir dir;
    std::string why;
    EXPECT_EQ(readSmallFile(put(dir, "list", "a\nb\n"), 16, why), "a\nb\n");
    // 17 bytes are one over the limit of 16.
    EXPECT_FALSE(readSmallFile(put(dir, "big", std::string(17, 'x')), 16, why));
    EXPECT_EQ(why, dir.file("big") + ": the file is too large");
    EXPECT_FALSE(readSmallFile(dir.file("missing"), 16, why));
    EXPECT_EQ(why, dir.file("missing") + ": No such file or directory");

    // A pipe (what a shell's <(...) gives) is read to its end, and the descriptor is closed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Four bytes fit in the pipe's buffer, so the write returns with no reader yet. The write end
    // must be closed before the read, which would otherwise wait for an end that does not come.
    ASSERT_EQ(::write(fds[1], "key\n", 4), 4);
    ::close(fds[1]);
    EXPECT_EQ(readDescriptor(fds[0], "the key", 16, why), "key\n");
    // Closing fails because readDescriptor has already closed it.
    EXPECT_EQ(::close(fds[0]), -1);
}

TEST(Files, AReplacedFileIsPrivateWholeAndLeavesNothingBeside) {
    TempDir dir;
    // The old file is made readable by others first, so the 0600 found later cannot come from its
    // mode.
    const std::string path = put(dir, "keys", "old\n");
    ::chmod(path.c_str(), 0644);
    std::string why;
    ASSERT_TRUE(replaceFile(path, "new\n", ".keys", why)) << why;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const PathInfo info = pathInfo(path);
    EXPECT_TRUE(info.regular && info.owner_only && !info.missing);
    EXPECT_EQ(info.size, 4u);
    EXPECT_TRUE(pathInfo(dir.file("none")).missing);

    EXPECT_FALSE(replaceFile(dir.file("no/such/keys"), "x", ".keys", why));
    // The reason names the directory, not the file that was to go there.
    EXPECT_EQ(why, dir.file("no/such/") + ": No such file or directory");
}

// Bytes with a mode: a container others may read, an image taken out of an encrypted one
// private; a link in the way is replaced, what it named left alone.
TEST(Files, ReplacedBytesTakeTheirMode) {
    TempDir dir;
    // With mask 022 the requested 0666 becomes 0644. The mask belongs to the whole process, so the
    // old one is kept to be put back.
    const mode_t mask = ::umask(022);
    const uint8_t data[] = {0, 1, 2, 0xFF};
    std::string why;
    const std::string path = dir.file("out.pkulx");
    ASSERT_TRUE(replaceFile(path, data, sizeof data, ".out", 0666, why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::ifstream in(path, std::ios::binary);
    // The length is given because the literal starts with a zero byte and would otherwise end
    // there, as an empty string.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\0\1\2\xFF", 4));
    const std::string other = put(dir, "other", "kept");
    ASSERT_EQ(::symlink(other.c_str(), dir.file("link").c_str()), 0);
    ASSERT_TRUE(replaceFile(dir.file("link"), data, sizeof data, ".out", 0600, why)) << why;
    // lstat looks at the name itself; stat would follow a surviving link and report a regular file
    // anyway.
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream kept(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    ::umask(mask);
}

}  // namespace
}  // namespace ulx::platform
