// Secrets read from files: only from a private regular file of bounded size.
#include "platform/secret_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace ulx {
namespace {

using testing::TempDir;

// Writes the content under the given name and returns the path. The stream is a temporary, so it
// is flushed and closed before chmod runs, and setting the mode afterwards keeps the umask from
// narrowing it. The stream and chmod are not checked, so a failed setup shows only in the caller's
// expectations.
std::string writeFile(const TempDir& dir, const std::string& name, const std::string& content,
                      mode_t mode) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(SecretFile, ReadsAPrivateFileLessItsFinalLineEnd) {
    TempDir dir;
    // At most one line end goes, either \n or \r\n. So "s3cret\n\n" keeps its first newline, and
    // blanks at either end stay as content.
    const struct {
        std::string content;
        std::string secret;
    } cases[] = {
        {"s3cret", "s3cret"},     {"s3cret\n", "s3cret"},
        {"s3cret\r\n", "s3cret"}, {"s3cret\n\n", "s3cret\n"},  // only one line end goes
        {"s3cret\r", "s3cret\r"},                              // a lone carriage return is content
        {" a b ", " a b "},
    };
    for (const auto& c : cases) {
        // Only the bits of group and others count against a file. The owner may have read alone
        // (0400) or execute as well (0700).
        for (const mode_t mode : {mode_t(0600), mode_t(0400), mode_t(0700)}) {
            // The same name serves each round, so the file is unlinked at the end of it. Without
            // that, an ordinary user could not open the 0400 file left by the last round for
            // writing.
            const std::string path = writeFile(dir, "token", c.content, mode);
            std::string why;
            const auto secret = readSecretFile(path, "token file", &why);
            ASSERT_TRUE(secret.has_value()) << why;
            EXPECT_EQ(*secret, c.secret);
            ::unlink(path.c_str());
        }
    }
}

TEST(SecretFile, RefusesFilesOthersCanReadOrChangeAndWhatIsNoFile) {
    TempDir dir;
    struct Case {
        mode_t mode;
        std::string message;
    };
    // The path is needed before a file exists because the expected messages contain it. writeFile
    // builds the same path from the same name.
    const std::string path = dir.file("token");
    const Case cases[] = {
        {0644, "token file " + path + " is readable by others; chmod 600 " + path},
        {0640, "token file " + path + " is readable by others; chmod 600 " + path},
        {0604, "token file " + path + " is readable by others; chmod 600 " + path},
        {0620, "token file " + path + " is writable by others; chmod 600 " + path},
        {0602, "token file " + path + " is writable by others; chmod 600 " + path},
    };
    for (const auto& c : cases) {
        // The content is a usable secret, so the mode alone can cause the refusal.
        writeFile(dir, "token", "s3cret\n", c.mode);
        std::string why;
        EXPECT_FALSE(readSecretFile(path, "token file", &why).has_value()) << std::oct << c.mode;
        EXPECT_EQ(why, c.message);
        ::unlink(path.c_str());
    }

    // One string serves the checks below. Each refusal has to replace the text, not append to it,
    // since the comparisons take the whole string.
    std::string why;
    EXPECT_FALSE(readSecretFile(dir.file("missing"), "key file", &why).has_value());
    EXPECT_EQ(why, "cannot open key file " + dir.file("missing") + ": No such file or directory");
    // A folder can be opened for reading on POSIX systems, so this refusal must come from a check
    // of the file type and not from a failed open.
    EXPECT_FALSE(readSecretFile(dir.path(), "key file", &why).has_value());
    EXPECT_EQ(why, "key file " + dir.path() + " is not a regular file");
    // A FIFO neither holds the reader nor is read.
    const std::string fifo = dir.file("fifo");
    // A plain open for reading waits until a writer comes, and here none does. A reader that loses
    // this protection would hang the test instead of failing an expectation.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readSecretFile(fifo, "key file", &why).has_value());
    EXPECT_EQ(why, "key file " + fifo + " is not a regular file");
    EXPECT_FALSE(readSecretFile("/dev/null", "key file", &why).has_value());
    EXPECT_EQ(why, "key file /dev/null is not a regular file");

    // The file has one byte, but nothing is left once the line end is removed. Emptiness is judged
    // on what remains.
    writeFile(dir, "empty", "\n", 0600);
    EXPECT_FALSE(readSecretFile(dir.file("empty"), "token file", &why).has_value());
    EXPECT_EQ(why, "token file " + dir.file("empty") + " is empty");
    writeFile(dir, "big", std::string(101, 'x'), 0600);
    // The last argument is an inclusive bound: 101 bytes are refused at 100 and taken at 101.
    EXPECT_FALSE(readSecretFile(dir.file("big"), "token file", &why, 100).has_value());
    EXPECT_EQ(why, "token file " + dir.file("big") + " is larger than 100 bytes");
    EXPECT_TRUE(readSecretFile(dir.file("big"), "token file", &why, 101).has_value());
}

TEST(SecretFile, AFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    const std::string path = writeFile(dir, "token", "s3cret\n", 0600);
    // The mode stays 0600 and root could read the file anyway, so the refusal rests on the owner
    // alone.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_FALSE(readSecretFile(path, "token file", &why).has_value());
    EXPECT_EQ(why, "token file " + path +
                       " is owned by another user (uid 65534); it must be yours "
                       "or root's");
    // Root's own files are fine for every user.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(readSecretFile(path, "token file", &why), "s3cret");
}

// Both programs read their tokens here: one rule for what a token file may hold.
TEST(SecretFile, ATokenFileHoldsOneLineOfVisibleAscii) {
    TempDir dir;
    // The line end is removed as in readSecretFile before the rest is judged: "s3cret\n\n" still
    // holds a newline and is refused. The explicit length 6 keeps the NUL byte in its case;
    // without it the string would end at "s3" and be usable.
    const struct {
        std::string content;
        bool usable;
    } cases[] = {
        {"s3cret", true},
        {"s3cret\n", true},
        {"s3cret\r\n", true},
        {"~!s3cret#", true},
        {"s3cret \n", false},       // a trailing blank
        {" s3cret\n", false},       // a leading one
        {"s3\tcret", false},        // a tab
        {"s3cret\nmore\n", false},  // two lines
        {"s3cret\n\n", false},      // a blank line after it
        {"   \n", false},           // only blanks
        {"\n\n", false},
        {"\xff\xfes3cret", false},  // a byte-order mark of UTF-16
        {std::string("s3\0cret", 6), false},
        {"s3cr\xc3\xa9t", false},  // beyond ASCII
        {"s3cret\r", false},
    };
    for (const auto& c : cases) {
        const std::string path = writeFile(dir, "token", c.content, 0600);
        std::string why;
        const auto token = readTokenFile(path, "token file", &why);
        // PrintToString escapes control and non-ASCII bytes, so a failure shows which content it
        // was.
        EXPECT_EQ(token.has_value(), c.usable) << ::testing::PrintToString(c.content);
        if (!c.usable) {
            // Every content fault gets this one message, even for "\n\n", which is not reported as
            // empty because one newline remains.
            EXPECT_EQ(why, "cannot use the token file " + path +
                               ": the token must be one line of visible ASCII characters")
                << ::testing::PrintToString(c.content);
        }
        ::unlink(path.c_str());
    }
    std::string why;
    // A fault of the file itself keeps the wording of readSecretFile.
    EXPECT_FALSE(readTokenFile(dir.file("missing"), "token file", &why).has_value());
    EXPECT_EQ(why, "cannot open token file " + dir.file("missing") + ": No such file or directory");
}

TEST(SecretFile, ALinkIsJudgedByTheFileItNames) {
    TempDir dir;
    const std::string open_file = writeFile(dir, "open", "s3cret", 0644);
    const std::string private_file = writeFile(dir, "private", "s3cret", 0600);
    // On Linux a link's own mode is 0777, so a check of the link instead of its target would
    // refuse both.
    ASSERT_EQ(::symlink(open_file.c_str(), dir.file("to_open").c_str()), 0);
    ASSERT_EQ(::symlink(private_file.c_str(), dir.file("to_private").c_str()), 0);
    std::string why;
    EXPECT_FALSE(readSecretFile(dir.file("to_open"), "token file", &why).has_value());
    EXPECT_NE(why.find("is readable by others"), std::string::npos) << why;
    EXPECT_EQ(readSecretFile(dir.file("to_private"), "token file", &why), "s3cret");
}

// Key files: binary content kept whole, and only the caller's own file taken.
TEST(SecretFile, KeyFileRules) {
    TempDir dir;
    // binary keeps the final \r\n as key content, own_file drops the exception for root's files,
    // and max_size is again inclusive, so 65 bytes are one too many.
    SecretFileRules rules;
    rules.binary = true;
    rules.own_file = true;
    rules.max_size = 64;
    // The length 5 is needed because the literal has a NUL as its second byte.
    const std::string key = writeFile(dir, "key", std::string("k\0y\r\n", 5), 0600);
    std::string why;
    EXPECT_EQ(readSecretFile(key, "key file", &why, rules), std::string("k\0y\r\n", 5)) << why;
    writeFile(dir, "long", std::string(65, 'k'), 0600);
    EXPECT_FALSE(readSecretFile(dir.file("long"), "key file", &why, rules).has_value());
    EXPECT_EQ(why, "key file " + dir.file("long") + " is larger than 64 bytes");
    // The checks above need no root and have already run; only the ownership part is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readSecretFile(key, "key file", &why, rules).has_value());
    EXPECT_EQ(why, "key file " + key + " belongs to another user; it must be the caller's own file");
    // Without the stricter rule a file of another user is refused too, unless root's.
    EXPECT_FALSE(readSecretFile(key, "token file", &why).has_value());
    EXPECT_EQ(why, "token file " + key + " is owned by another user (uid 65534); it must be yours "
                   "or root's");
    ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
    // Without the rules the same five bytes lose their \r\n and three remain. The NUL is accepted
    // here; only readTokenFile refuses it.
    EXPECT_EQ(readSecretFile(key, "token file", &why), std::string("k\0y", 3)) << why;
}

}  // namespace
}  // namespace ulx
