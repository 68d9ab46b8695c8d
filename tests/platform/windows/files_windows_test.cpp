// The Windows files and secret files: what the keys file is written with is what the reader
// takes; a file others may read is refused with the icacls command that mends it; whole files
// and child runs through the Windows calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/secret_file.h"

namespace ulx::platform {
namespace {

// A folder of its own under the system's temporary folder, removed with the object.
class Folder {
  public:
    Folder() {
        char base[MAX_PATH];
        GetTempPathA(sizeof base, base);
        path_ = std::string(base) + "ulx-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64());
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~Folder() {
        WIN32_FIND_DATAA found;
        const HANDLE h = FindFirstFileA((path_ + "\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA((path_ + "\\" + found.cFileName).c_str());
            } while (FindNextFileA(h, &found));
            FindClose(h);
        }
        RemoveDirectoryA(path_.c_str());
    }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A file with the folder's inherited ACL, as any program would make it.
void plainFile(const std::string& path, const std::string& text) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
}

TEST(WindowsSecretFile, KeysWrittenOwnerOnlyAreReadBackAndReplacedWhole) {
    const Folder dir;
    const std::string keys = dir.file("keys");
    std::string why;
    ASSERT_TRUE(replaceFile(keys, "COM3 00112233\n", ".keys", why)) << why;
    EXPECT_TRUE(pathInfo(keys).owner_only);
    auto read = readSecretFile(keys, "keys file", &why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(*read, "COM3 00112233");
    ASSERT_TRUE(replaceFile(keys, "COM3 44556677\r\nCOM4 8899\n", ".keys", why)) << why;
    read = readSecretFile(keys, "keys file", &why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(*read, "COM3 44556677\r\nCOM4 8899");
    // Nothing is left beside it.
    WIN32_FIND_DATAA found;
    const HANDLE h = FindFirstFileA(dir.file(".keys*").c_str(), &found);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

TEST(WindowsSecretFile, AFileOthersMayReadIsRefusedWithTheMending) {
    const Folder dir;
    const std::string token = dir.file("token");
    plainFile(token, "secret\n");
    std::string why;
    // A new file takes the folder's ACL, which lets Everyone (or Users) read it.
    EXPECT_FALSE(pathInfo(token).owner_only);
    EXPECT_FALSE(readSecretFile(token, "token file", &why));
    EXPECT_EQ(why, "token file " + token + " is readable by others; icacls \"" + token +
                       "\" /inheritance:r /grant:r \"%USERNAME%\":F");
}

TEST(WindowsSecretFile, MissingEmptyAndFolderNamed) {
    const Folder dir;
    std::string why;
    EXPECT_FALSE(readSecretFile(dir.file("none"), "keys file", &why));
    EXPECT_EQ(why, "cannot open keys file " + dir.file("none") + ": No such file or directory");
    std::string ignored;
    ASSERT_TRUE(replaceFile(dir.file("empty"), "", ".keys", ignored));
    EXPECT_FALSE(readSecretFile(dir.file("empty"), "keys file", &why));
    EXPECT_EQ(why, "keys file " + dir.file("empty") + " is empty");
    EXPECT_FALSE(readSecretFile(dir.path(), "keys file", &why));
}

TEST(WindowsFiles, RegularFilesReadWholeAndTheFaultsNamed) {
    const Folder dir;
    plainFile(dir.file("image.bin"), std::string("\x01\x02\x00\x03", 4));
    RegularFile f = readRegularFile(dir.file("image.bin"), 16);
    ASSERT_TRUE(f.data);
    EXPECT_EQ(*f.data, (Bytes{1, 2, 0, 3}));
    EXPECT_EQ(readRegularFile(dir.file("image.bin"), 3).fault, FileFault::TooLarge);
    EXPECT_EQ(readRegularFile(dir.path(), 16).fault, FileFault::NotRegular);
    f = readRegularFile(dir.file("none.bin"), 16);
    EXPECT_EQ(f.fault, FileFault::CannotOpen);
    EXPECT_EQ(f.reason, "No such file or directory");
    EXPECT_TRUE(pathInfo(dir.file("none.bin")).missing);
}

TEST(WindowsFiles, LogFileAppends) {
    const Folder dir;
    std::string why;
    for (const char* line : {"one\n", "two\n"}) {
        const int fd = openLogFile(dir.file("log"), why);
        ASSERT_GE(fd, 0) << why;
        EXPECT_TRUE(writeAll(fd, line));
        closeDescriptor(fd);
    }
    EXPECT_EQ(readSmallFile(dir.file("log"), 100, why).value_or(""), "one\ntwo\n");
}

// A child's output and end, through cmd.exe; it runs inside the job and its own group.
TEST(WindowsChild, OutputAndExitStatusOfAChild) {
    char system[MAX_PATH];
    GetSystemDirectoryA(system, sizeof system);
    ChildStart start;
    start.program = std::string(system) + "\\cmd.exe";
    start.arguments = {"/c", "echo board one& exit 3"};
    std::string why;
    const auto child = startChild(start, why);
    ASSERT_TRUE(child) << why;
    std::string out;
    for (int i = 0; i < 200; ++i) {
        const auto ready = waitReadable({child->out_fd}, 100);
        ASSERT_FALSE(ready.empty());
        if (ready[0] && readSome(child->out_fd, out) == ReadOutcome::End) break;
    }
    EXPECT_EQ(out.substr(0, 9), "board one");
    const auto end = reapChild(child->pid, true);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 3);
    closeDescriptor(child->out_fd);
    closeDescriptor(child->err_fd);
}

}  // namespace
}  // namespace ulx::platform
