// An advisory lock between runs that replace the same file (a keys file): held on a lock file
// beside it, from reading the file until its new version is in place. The lock file stays when
// the lock is let go: removing it could let a third run lock a file of the same name that the
// second is no longer waiting on.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ulx {

class FileLock {
  public:
    // Locks the lock file at path (made, mode 0600, when missing), waiting at most `wait` for
    // another holder to let it go. Nothing, with the reason in why, when it cannot be opened or
    // is still held after the wait.
    static std::optional<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait,
                                           std::string& why);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ulx
