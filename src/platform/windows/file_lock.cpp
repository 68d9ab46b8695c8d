#include "platform/file_lock.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <thread>

#include "platform/windows/file_access.h"
#include "platform/windows/win_text.h"

namespace ulx {

std::optional<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait,
                                          std::string& why) {
    namespace win = platform::win;
    // The user's alone when it is made; never a device or a link's target.
    win::OwnerOnly owner_only;
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           owner_only.attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = path + ": " + win::lastErrorText();
        return std::nullopt;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        why = path + ": not a regular file";
        return std::nullopt;
    }
    const int fd = win::descriptorFor(h, 0);
    if (fd < 0) {
        why = path + ": too many open files";
        return std::nullopt;
    }
    FileLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        OVERLAPPED whole{};
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &whole)) {
            return lock;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            why = path + ": " + win::errorText(error);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = path + ": another run still holds the lock";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) _close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) _close(fd_);  // the lock goes with the handle
}

}  // namespace ulx
