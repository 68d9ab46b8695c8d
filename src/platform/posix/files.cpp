/*
 * Reads, replaces and inspects files through POSIX calls, reporting failures as values and text.
 * Reads go through a Descriptor that closes on every return, and checks are made on the opened
 * descriptor rather than on the path. Replacement writes a temporary file in the target's folder
 * and renames it over the target. The writing functions share one loop, writeFully, which copes
 * with short and interrupted writes.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ulx::platform {
namespace {

// Writes all of the bytes, again after an interruption; false with errno set on a failure.
bool writeFully(int fd, const void* bytes, size_t size) {
    const auto* data = static_cast<const char*>(bytes);
    // A write may take only part: of 100 bytes with 60 taken, the next round offers the 40 from
    // offset 60.
    for (size_t off = 0; off < size;) {
        const ssize_t n = ::write(fd, data + off, size - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Sole owner of a descriptor; copying is off because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { closeDescriptor(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::optional<std::string> readAll(int fd, const std::string& what, size_t max_size,
                                   std::string& why) {
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = what + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each chunk, since a pipe has no size to ask for beforehand. Exactly
        // max_size bytes still pass.
        if (text.size() > max_size) {
            why = what + ": the file is too large";
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace

RegularFile readRegularFile(const std::string& path, uint64_t max_size) {
    RegularFile file;
    // O_NONBLOCK matters only until the type check below; reads of a regular file are not affected
    // by it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        file.fault = FileFault::CannotOpen;
        file.reason = std::strerror(errno);
        return file;
    }
    const Descriptor closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        file.fault = FileFault::NotRegular;
        return file;
    }
    file.size = static_cast<uint64_t>(st.st_size);
    if (file.size > max_size) {
        file.fault = FileFault::TooLarge;
        return file;
    }
    Bytes data(static_cast<size_t>(file.size));
    size_t got = 0;
    uint8_t extra = 0;
    for (;;) {
        // Once the expected size is in, one more byte is asked for. For a 10-byte file, a read of
        // 0 at got 10 is the normal end, a byte there means it grew, and a 0 at got 6 means it
        // shrank. An empty file starts with this tail read.
        const bool tail = got == data.size();
        const ssize_t n =
            tail ? ::read(fd, &extra, 1) : ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file.fault = FileFault::ReadFailed;
            file.reason = std::strerror(errno);
            return file;
        }
        if (n == 0) break;
        if (tail) {
            file.fault = FileFault::Changed;
            return file;
        }
        got += static_cast<size_t>(n);
    }
    if (got != data.size()) {
        file.fault = FileFault::Changed;
        return file;
    }
    file.data = std::move(data);
    return file;
}

std::optional<std::string> readSmallFile(const std::string& path, size_t max_size,
                                         std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const Descriptor closer(fd);
    return readAll(fd, path, max_size, why);
}

std::optional<std::string> readDescriptor(int fd, const std::string& what, size_t max_size,
                                          std::string& why) {
    const Descriptor closer(fd);
    return readAll(fd, what, max_size, why);
}

bool replaceFile(const std::string& path, const std::string& text, const char* temp_prefix,
                 std::string& why) {
    return replaceFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       temp_prefix, 0600, why);
}

bool replaceFile(const std::string& path, const uint8_t* data, size_t size,
                 const char* temp_prefix, unsigned mode, std::string& why) {
    const size_t slash = path.rfind('/');
    // "/etc/keys" gives "/etc/" and a plain "keys" gives ".". The temporary file must be in the
    // same folder because rename cannot cross file systems.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temp = (slash == std::string::npos ? std::string("./") : folder) + temp_prefix + ".XXXXXX";
    // mkstemp replaces the X's in temp with the name it made, which the rename and the unlink
    // below use.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    mode_t wanted = static_cast<mode_t>(mode) & 0777;
    if (wanted != 0600) {
        // A file others may read gets the mode less the umask, as open(2) would give it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // fchmod ignores the umask, so it is taken off by hand: 0644 with a umask of 027 becomes
        // 0640.
        wanted &= ~mask;
    }
    bool ok = ::fchmod(fd, wanted) == 0 && writeFully(fd, data, size);
    // The data goes to disk before the rename, so that after a crash the name does not lead to a
    // new file with missing contents.
    ok = ok && ::fsync(fd) == 0;
    // Kept before close, which may overwrite errno; if every step up to the close went well, the
    // failure reported below is the rename's.
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    why = path + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temp.c_str());
    return false;
}

PathInfo pathInfo(const std::string& path) {
    PathInfo info;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Links are followed, so a link to nothing counts as missing too.
        info.missing = errno == ENOENT;
        return info;
    }
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    // 0600 passes; 0640 does not, as 0640 & 077 leaves 040.
    info.owner_only = (st.st_mode & 077) == 0;
    return info;
}

std::string realPath(const std::string& path, std::string* why) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        if (why) *why = std::strerror(errno);
        return "";
    }
    return resolved;
}

namespace {
// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

// Each round either resolves the name completely, finds that nothing is there and resolves its
// folder instead, or takes one step along a link whose target is missing. The bound of 40 ends
// chains that never settle.
std::string writeTarget(const std::string& path, std::string* why) {
    std::string name = path;
    for (int links = 0; links < 40; ++links) {
        char resolved[PATH_MAX];
        if (::realpath(name.c_str(), resolved) != nullptr) return resolved;
        struct stat st {};
        // lstat runs only after ENOENT. For another error st stays zeroed, which is no link, so
        // the loop ends with realpath's errno still in place for the reason.
        if (errno == ENOENT && ::lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
            // Not there yet: made in the folder the name leads to.
            if (::realpath(folderOf(name).c_str(), resolved) == nullptr) break;
            // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is
            // taken.
            return std::string(resolved) + "/" + name.substr(name.rfind('/') + 1);
        }
        if (!S_ISLNK(st.st_mode)) break;
        const ssize_t n = ::readlink(name.c_str(), resolved, sizeof resolved - 1);
        if (n <= 0) break;
        // readlink does not end its result with a NUL, so the length comes from n.
        const std::string target(resolved, static_cast<size_t>(n));
        // A relative target counts from the link's own folder: "a/k" linking to "b" leads to
        // "a/b".
        name = target[0] == '/' ? target : folderOf(name) + "/" + target;
    }
    if (why) *why = std::strerror(errno);
    return "";
}

int openLogFile(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        // Saved because the stat below may change errno.
        const int err = errno;
        struct stat st {};
        // A FIFO without a reader cannot be opened for writing without blocking.
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            why = "not a regular file or a character device";
        } else {
            why = std::strerror(err);
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        why = "not a regular file or a character device";
        return -1;
    }
    // Records are written whole: a terminal that is slow to take them is waited for.
    const int flags = ::fcntl(fd, F_GETFL);
    // Only the open had to be non-blocking; left on, a full terminal would make writes fail with
    // EAGAIN.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
    const int saved = errno;  // a signal handler leaves errno as it found it
    const bool ok = writeFully(fd, data, size);
    errno = saved;
    return ok;
}

bool writeAll(int fd, const char* data, size_t size, int& error) {
    const int saved = errno;
    // Cleared first so that a write that took nothing, which sets no errno, can be told from a
    // failed one and reported as ENOSPC.
    errno = 0;
    const bool ok = writeFully(fd, data, size);
    error = ok ? 0 : errno != 0 ? errno : ENOSPC;
    errno = saved;
    return ok;
}

// POSIX error numbers are already the ones callers expect, so nothing is translated.
int writeErrorNumber(int error) { return error; }

void closeDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace ulx::platform
