// Files the tool reads and writes by name: a regular file read whole (an image, a container),
// a small file of any kind (a device list, which may be a pipe), a file replaced at once (the
// keys file), the log file opened for appending. Reasons come back as text; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx::platform {

// What stopped readRegularFile.
enum class FileFault {
    None,
    CannotOpen,  // reason: the system's words
    NotRegular,  // a directory, a FIFO, a device, ...
    TooLarge,    // size: the file's size
    ReadFailed,  // reason: the system's words
    Changed,     // it grew or shrank while it was read
};

struct RegularFile {
    std::optional<Bytes> data;
    FileFault fault = FileFault::None;
    std::string reason;
    uint64_t size = 0;
};

// A regular file read whole, at most max_size bytes. Opened without blocking (a FIFO would wait
// for a writer) and checked through the descriptor that is read, so that what was checked is
// what is read; one byte more is asked for at the end, so a file that grew is refused.
RegularFile readRegularFile(const std::string& path, uint64_t max_size);
// Why readRegularFile gave nothing, in a few words ("not a regular file", "larger than N
// bytes", or the system's).
std::string fileFaultText(const RegularFile& file);

// The whole of a small file of any kind (a pipe too), at most max_size bytes; nothing, with
// "PATH: reason" in why, when it cannot be opened or read or is larger.
std::optional<std::string> readSmallFile(const std::string& path, size_t max_size,
                                         std::string& why);
// The same from an open descriptor (inherited from the parent), which is closed; `what` names
// it in the reason.
std::optional<std::string> readDescriptor(int fd, const std::string& what, size_t max_size,
                                          std::string& why);

// Replaces the file by one holding text, readable and writable by its owner only, at once: a
// reader sees the old file or the new one, never a part. The new file is written first beside
// it, under a hidden name that starts with temp_prefix (".keys"). False with "PATH: reason" (or
// "FOLDER: reason" when no file can be made beside it) in why.
bool replaceFile(const std::string& path, const std::string& text, const char* temp_prefix,
                 std::string& why);
// The same for bytes, and with the new file's mode: 0600 as above, or another mode less the
// umask (a container that others may read). A link at path is replaced, not followed.
bool replaceFile(const std::string& path, const uint8_t* data, size_t size,
                 const char* temp_prefix, unsigned mode, std::string& why);

// What is at a path. missing only when the system says nothing is there; any other failure
// to look leaves the rest false.
struct PathInfo {
    bool missing = false;
    bool regular = false;
    uint64_t size = 0;
    bool owner_only = false;  // neither its group nor others may read, write or run it
};
PathInfo pathInfo(const std::string& path);

// The path with links and dots resolved; empty, with the system's words in *why, when it names
// nothing.
std::string realPath(const std::string& path, std::string* why = nullptr);

// The file a write to path lands in when links are written through: links followed to their
// end, also when the last names a file not made yet (it is then made there); empty, with the
// system's words in *why, when the folder it would be in does not exist.
std::string writeTarget(const std::string& path, std::string* why = nullptr);

// The log file opened for appending as it is (no directories are made for it), without waiting
// on a FIFO that nobody reads; only a regular file or a character device (a terminal,
// /dev/null) is taken. The descriptor, or -1 with the reason in why.
int openLogFile(const std::string& path, std::string& why);

// Writes all of the text to the descriptor, retrying interrupted writes; false when the reader
// went away or the write failed. Safe in a signal handler.
bool writeAll(int fd, const char* data, size_t size);
inline bool writeAll(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size());
}
// The same, with the system's error number of a failed write in error (ENOSPC when a write
// took nothing).
bool writeAll(int fd, const char* data, size_t size, int& error);

// The error number of a failed write through the C library's streams as the Linux build has
// it: on Windows the runtime gives EINVAL for a pipe whose reader went away, where it is EPIPE.
int writeErrorNumber(int error);

// Closes a descriptor this program opened (nothing for -1).
void closeDescriptor(int fd);

}  // namespace ulx::platform
