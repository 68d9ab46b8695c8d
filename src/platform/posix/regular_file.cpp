/*
 * Reads a regular file into a string, up to a size limit. It opens first, checks type and size on
 * the descriptor, then reads to the end; a failure gives nullopt and, if asked for, a reason.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ulx {

std::optional<std::string> readRegularFile(const std::string& path, size_t max_size,
                                           std::string* why) {
    const auto fail = [&](const std::string& text) -> std::optional<std::string> {
        if (why) *why = text;
        return std::nullopt;
    };
    // Without blocking, so that a FIFO cannot hold the open; checked through the descriptor
    // that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    // Closes the descriptor on every return below, early failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
    // A file of exactly max_size bytes passes.
    if (static_cast<size_t>(st.st_size) > max_size) return fail(too_large);
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return content;
        content.append(chunk, static_cast<size_t>(n));
        // Checked again after each chunk, since the file may grow after fstat, and some files
        // report size 0 yet yield data.
        if (content.size() > max_size) return fail(too_large);
    }
}

}  // namespace ulx
