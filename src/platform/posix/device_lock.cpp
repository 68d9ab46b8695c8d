#include "platform/device_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/printable_text.h"

namespace ulx {
namespace {

// Unix98 pseudo-terminal slaves (and the legacy BSD ones). The program on the master side may
// keep a slave open of its own (the board simulator does), so an exclusive mode left by a run
// that was killed would outlive it there: pseudo-terminals get the advisory lock only.
bool pseudoTerminal(const struct stat& st) {
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

std::string programName(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return printableText(name);
}

// Whether the descriptor's file has a lock of this descriptor's open (the kernel lists it in
// the descriptor's fdinfo).
bool holdsLock(const std::string& pid_dir, const char* fd_name) {
    std::ifstream in(pid_dir + "/fdinfo/" + fd_name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("lock:", 0) == 0) return true;
    }
    return false;
}

std::optional<DeviceHolder> findHolder(const struct stat& device) {
    const bool by_rdev = S_ISCHR(device.st_mode);
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    const long self = static_cast<long>(::getpid());
    std::optional<DeviceHolder> first;
    std::optional<DeviceHolder> locker;
    while (const dirent* entry = ::readdir(proc)) {
        if (!allDigits(entry->d_name)) continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid == self) continue;
        const std::string pid_dir = std::string("/proc/") + entry->d_name;
        DIR* fds = ::opendir((pid_dir + "/fd").c_str());
        if (!fds) continue;  // another user's process, or gone
        while (const dirent* fd_entry = ::readdir(fds)) {
            if (!allDigits(fd_entry->d_name)) continue;
            struct stat st {};
            if (::stat((pid_dir + "/fd/" + fd_entry->d_name).c_str(), &st) != 0) continue;
            const bool same = by_rdev ? S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev
                                      : st.st_dev == device.st_dev && st.st_ino == device.st_ino;
            if (!same) continue;
            if (!first) first = DeviceHolder{pid, ""};
            if (holdsLock(pid_dir, fd_entry->d_name)) {
                locker = DeviceHolder{pid, ""};
                break;
            }
        }
        ::closedir(fds);
        if (locker) break;
    }
    ::closedir(proc);
    std::optional<DeviceHolder> found = locker ? locker : first;
    if (found) found->program = programName(found->pid);
    return found;
}

}  // namespace

DeviceLock lockDevice(int fd) {
    DeviceLock result;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            result.held = true;
            result.holder = findDeviceHolder(fd);
            return result;
        }
        // A device whose file system keeps no such locks is used without one.
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && !pseudoTerminal(st)) {
        // Refused by devices that are no terminal; the lock above still holds.
        (void)::ioctl(fd, TIOCEXCL);
    }
    return result;
}

void releaseDevice(int fd) {
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && !pseudoTerminal(st)) {
        (void)::ioctl(fd, TIOCNXCL);
    }
}

std::optional<DeviceHolder> findDeviceHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return findHolder(st);
}

std::optional<DeviceHolder> findDeviceHolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return findHolder(st);
}

std::string permissionDeniedText(const std::string& path) {
    std::string text = "permission denied";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IRGRP) || !(st.st_mode & S_IWGRP))
        return text;
    // The group grants access: say which one the user lacks.
    if (::getegid() == st.st_gid) return text;
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(n));
        const int got = ::getgroups(n, groups.data());
        for (int i = 0; i < got; ++i) {
            if (groups[static_cast<size_t>(i)] == st.st_gid) return text;
        }
    }
    std::vector<char> buf(4096);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) == 0 && found) {
        return text + " (the user is not in group " + printableText(found->gr_name) + ")";
    }
    return text + " (the user is not in group " + std::to_string(st.st_gid) + ")";
}

}  // namespace ulx
