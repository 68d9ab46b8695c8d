/*
 * Reads a whole file under a size limit, and replaces a whole file by way of a temporary one.
 * Reading checks the open descriptor and then collects chunks to the end. Writing fills a
 * temporary file beside the target, syncs and closes it, then renames it over the target, so
 * readers of that name see the old content or the new, not a half-written mix. A failed step skips
 * those after it and removes the temporary file.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace ulx {

namespace {

std::nullopt_t refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> readWholeFile(const std::string& path, uint64_t max_size, std::string* why) {
    // Checked through the descriptor that is read, so that what was checked is what is read.
    const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return refuse(why, std::string("cannot open file: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(why, "not a regular file");
    }
    // Comes before the reserve, so an oversized file does not cause a large allocation.
    if (static_cast<uint64_t>(st.st_size) > max_size) return refuse(why, "file too large");
    Bytes data;
    data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(why, std::string("read error: ") + std::strerror(errno));
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
        // The file may have grown since fstat, so the limit is applied to what was really read.
        if (data.size() > max_size) return refuse(why, "file too large");
    }
    return data;
}

bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size, unsigned mode,
                    std::string* why) {
    const size_t slash = path.rfind('/');
    // The same directory keeps the rename within one file system: "a/b.txt" gives
    // "a/.ulx-write.XXXXXX", and a bare name uses the current directory.
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                       ".ulx-write.XXXXXX";
    // mkstemp makes the file 0600; a public one is widened to mode less the umask.
    const int raw = ::mkstemp(temp.data());
    if (raw < 0) {
        if (why) *why = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    posix::UniqueFd fd(raw);
    bool ok = true;
    int error = 0;
    if (mode != 0600) {
        // The umask can be read only by setting it, so it is put back at once; mode 0666 with
        // umask 022 gives 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd.get(), static_cast<mode_t>(mode) & ~mask) == 0;
        if (!ok) error = errno;
    }
    for (size_t off = 0; ok && off < size;) {
        const ssize_t n = ::write(fd.get(), data + off, size - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            // A write of zero bytes sets no errno, so EIO stands in for it.
            error = n < 0 ? errno : EIO;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Synced before the rename, so that a crash does not leave the target's name on data that
    // never reached the disk.
    if (ok && ::fsync(fd.get()) != 0) {
        ok = false;
        error = errno;
    }
    // The close runs even after an earlier failure, but the first error is the one reported.
    if (!fd.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    // The target still has its old content here, since the rename is the last step that can fail.
    if (!ok) {
        ::unlink(temp.c_str());
        if (why) *why = "cannot write " + path + ": " + std::strerror(error);
    }
    return ok;
}

}  // namespace ulx
