/*
 * Reads a secret from a file after checking who owns it and who may touch it. The file is opened
 * once, and its type, owner, permission bits and size are checked on that descriptor. The reading
 * itself goes through readSecretContent, which is handed a callback over the same descriptor. Each
 * refusal here returns nullopt with a reason that names the file.
 */
#include "platform/secret_file.h"

#include "platform/common/secret_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"

namespace ulx {

namespace {

// Owns one descriptor and closes it on scope exit; copying is barred because two owners would
// close the same number twice. A negative value means nothing to close.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The nullopt_t result converts to an empty optional, so a caller can fail in one return
// statement.
std::nullopt_t fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, const SecretFileRules& rules) {
    const size_t max_size = rules.max_size;
    const std::string named = what + " " + path;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open; the checks
    // below are made on what was opened, not on the name.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(why, "cannot open " + named + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(why, "cannot read " + named + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(why, named + " is not a regular file");
    // Stricter than the next check: with own_file set, even a file owned by root is refused unless
    // the caller runs as root.
    if (rules.own_file && st.st_uid != ::geteuid())
        return fail(why, named + " belongs to another user; it must be the caller's own file");
    // As OpenSSH holds a key: a file that another user owns could be changed by that user.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return fail(why, named + " is owned by another user (uid " + std::to_string(st.st_uid) +
                             "); it must be yours or root's");
    // Mode 0640 stops here because the group may read; 0600 passes both this test and the next.
    if (st.st_mode & (S_IRGRP | S_IROTH))
        return fail(why, named + " is readable by others; chmod 600 " + path);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(why, named + " is writable by others; chmod 600 " + path);
    if (static_cast<size_t>(st.st_size) > max_size)
        return fail(why, named + " is larger than " + std::to_string(max_size) + " bytes");
    return readSecretContent(
        [&](char* chunk, size_t size, std::string& error) -> long {
            // Hands back the byte count, 0 at the end of the file, or -1 with error filled in; an
            // interrupted read is retried here.
            for (;;) {
                const ssize_t n = ::read(fd.get(), chunk, size);
                if (n >= 0) return static_cast<long>(n);
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                return -1;
            }
        },
        rules, named, why);
}


}  // namespace ulx
