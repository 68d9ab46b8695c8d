/*
 * Reads, replaces, resolves and appends to files through Win32 calls. Reads come in two kinds: one
 * measures a disk file first and insists on getting just that many bytes, the other takes what
 * arrives up to a limit. Replacing writes a temporary file beside the target and renames it over,
 * so a failed write leaves the old contents in place. The functions keep no state between calls,
 * and system errors must be picked up before another call overwrites them.
 */
#include "platform/files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/windows/file_access.h"
#include "platform/windows/win_text.h"

namespace ulx::platform {
namespace {

using win::Handle;

// Sharing write and delete too lets a file be opened while another program is writing it, so its
// contents may change during a read.
constexpr DWORD kShareRead = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle openForReading(const std::string& path) {
    return Handle(CreateFileW(win::wide(path).c_str(), GENERIC_READ, kShareRead, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(win::wide(path).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first; a missing path is then no directory, and the later open reports it.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads to the end; false with the system's words when a read fails. A pipe's writer that has
// gone is its end.
bool readToEnd(HANDLE h, const std::string& what, size_t max_size, std::string& text,
               std::string& why) {
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return true;
            why = what + ": " + win::errorText(error);
            return false;
        }
        if (n == 0) return true;
        text.append(buf, n);
        // Checked after the append, so exactly max_size bytes pass, and text can run over by at
        // most one buffer before the read is given up.
        if (text.size() > max_size) {
            why = what + ": the file is too large";
            return false;
        }
    }
}

std::string folderOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? "." : path.substr(0, cut + 1);
}

}  // namespace

RegularFile readRegularFile(const std::string& path, uint64_t max_size) {
    RegularFile file;
    // A folder cannot be opened as a file here: say what it is, as the Linux build does.
    if (isDirectory(path)) {
        file.fault = FileFault::NotRegular;
        return file;
    }
    const Handle h = openForReading(path);
    if (!h) {
        file.fault = FileFault::CannotOpen;
        file.reason = win::lastErrorText();
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle, since the path may have come to name something else after
    // isDirectory; pipes and consoles fail the disk test.
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        file.fault = FileFault::NotRegular;
        return file;
    }
    file.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (file.size > max_size) {
        file.fault = FileFault::TooLarge;
        return file;
    }
    Bytes data(static_cast<size_t>(file.size));
    size_t got = 0;
    for (;;) {
        // With the buffer full, one more byte is asked for: none means the file ended where it was
        // measured, one means it has grown. A file of 1.5 MiB takes reads of 1 MiB and 0.5 MiB,
        // then this probe; an empty file starts with it.
        const bool tail = got == data.size();
        uint8_t extra = 0;
        DWORD n = 0;
        const DWORD want = tail ? 1 : static_cast<DWORD>(std::min<size_t>(data.size() - got, 1 << 20));
        if (!ReadFile(h.get(), tail ? &extra : data.data() + got, want, &n, nullptr)) {
            file.fault = FileFault::ReadFailed;
            file.reason = win::lastErrorText();
            return file;
        }
        if (n == 0) break;
        if (tail) {
            file.fault = FileFault::Changed;
            return file;
        }
        got += n;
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
    const Handle h = openForReading(path);
    if (!h) {
        why = path + ": " + win::lastErrorText();
        return std::nullopt;
    }
    std::string text;
    if (!readToEnd(h.get(), path, max_size, text, why)) return std::nullopt;
    return text;
}

std::optional<std::string> readDescriptor(int fd, const std::string& what, size_t max_size,
                                          std::string& why) {
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1) {
        why = what + ": Bad file descriptor";
        return std::nullopt;
    }
    std::string text;
    // Reading the handle itself bypasses the C runtime's text mode, so line ends arrive unchanged.
    const bool ok = readToEnd(reinterpret_cast<HANDLE>(h), what, max_size, text, why);
    // Closes the handle beneath as well, after success and failure alike, so the caller must not
    // use fd again.
    _close(fd);
    if (!ok) return std::nullopt;
    return text;
}

bool replaceFile(const std::string& path, const std::string& text, const char* temp_prefix,
                 std::string& why) {
    return replaceFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       temp_prefix, 0600, why);
}

// Mode 0600 is the owner's alone (an ACL of the user only, not inherited); any other mode gets
// the folder's inherited ACL, as a new file there would.
bool replaceFile(const std::string& path, const uint8_t* data, size_t size,
                 const char* temp_prefix, unsigned mode, std::string& why) {
    // The temporary file goes into the target's own folder because the rename below is not allowed
    // to copy, and so cannot cross volumes.
    const std::string folder = folderOf(path);
    const bool private_file = (mode & 0777) == 0600;
    win::OwnerOnly owner_only;
    // Null attributes would make CreateFileW use the inherited ACL, so a private file is given up
    // rather than written with the folder's access.
    if (private_file && !owner_only.attributes()) {
        why = path + ": cannot read this user's identity";
        return false;
    }
    // A new name each try: CREATE_NEW never opens what another program put there.
    std::wstring temp;
    Handle h;
    for (int attempt = 0; attempt < 16 && !h; ++attempt) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        temp = win::wide(folder + temp_prefix + "." + std::to_string(GetCurrentProcessId()) + "." +
                         std::to_string(now.QuadPart & 0xFFFFFF));
        h = Handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0,
                               private_file ? owner_only.attributes() : nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (!h && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!h) {
        why = folder + ": " + win::lastErrorText();
        return false;
    }
    DWORD written = 0;
    bool ok = true;
    for (size_t off = 0; ok && off < size; off += written) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - off, 1 << 20));
        // A success that wrote nothing counts as a failure, or the loop would never end.
        ok = WriteFile(h.get(), data + off, chunk, &written, nullptr) && written > 0;
    }
    // Flushed before the rename, so that path does not come to name contents that are still only
    // in memory.
    ok = ok && FlushFileBuffers(h.get());
    DWORD error = ok ? 0 : GetLastError();
    // Opened with no sharing, the file must be closed before it can be renamed; the error was
    // saved above because closing may change it.
    h.reset();
    // MoveFileExW, not ReplaceFileW: ReplaceFileW gives the new file the old one's ACL, and new
    // keys must stay the owner's alone. On NTFS the rename replaces the file at once, and a
    // link at path is replaced, not followed.
    if (ok) {
        // The hidden attribute would otherwise go along with the rename.
        SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (MoveFileExW(temp.c_str(), win::wide(path).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        error = GetLastError();
    }
    why = path + ": " + win::errorText(error);
    DeleteFileW(temp.c_str());
    return false;
}

PathInfo pathInfo(const std::string& path) {
    PathInfo info;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(win::wide(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        // Any other error, such as access denied, is not reported as missing, so the caller does
        // not take an unreadable path for a free one.
        info.missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return info;
    }
    info.regular = !(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const Handle h(CreateFileW(win::wide(path).c_str(), READ_CONTROL, kShareRead, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // A file whose ACL cannot be read does not count as the owner's alone.
    info.owner_only = h && win::othersAccessOf(h.get()) == win::OthersAccess::None;
    return info;
}

std::string realPath(const std::string& path, std::string* why) {
    const std::wstring name = win::wide(path);
    const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    // The first call counts the final NUL, the second does not: for "C:\a" n is 5 and got is 4. A
    // got of n or more means the full name grew between the calls, as when the current folder
    // changed.
    const DWORD got = n ? GetFullPathNameW(name.c_str(), n, &full[0], nullptr) : 0;
    if (got == 0 || got >= n) {
        if (why) *why = win::lastErrorText();
        return "";
    }
    full.resize(got);
    // A device (\\.\COM3) is what it is; a file must be there, as realpath requires.
    if (full.rfind(L"\\\\.\\", 0) != 0 &&
        GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (why) *why = win::lastErrorText();
        return "";
    }
    return win::utf8(full);
}

std::string writeTarget(const std::string& path, std::string* why) {
    // An existing file (through any links): the file it is.
    const Handle h(CreateFileW(win::wide(path).c_str(), 0, kShareRead, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) {
        const DWORD n = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
        std::wstring name(n, L'\0');
        const DWORD got =
            n ? GetFinalPathNameByHandleW(h.get(), &name[0], n, FILE_NAME_NORMALIZED) : 0;
        if (got > 0 && got < n) {
            name.resize(got);
            if (name.rfind(L"\\\\?\\", 0) == 0) name.erase(0, 4);
            return win::utf8(name);
        }
    }
    // Not there yet: made in the folder the name leads to, which must exist.
    const std::string full = realPath(folderOf(path), why);
    if (full.empty()) return "";
    const size_t cut = path.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // For "C:\logs\new.txt" the folder already ends in a backslash; for a bare "new.txt" it is the
    // current folder, such as "C:\work", and needs one.
    return full + (full.back() == '\\' ? "" : "\\") + name;
}

int openLogFile(const std::string& path, std::string& why) {
    // Appending: FILE_APPEND_DATA alone makes every write go to the end, as O_APPEND does.
    HANDLE h = CreateFileW(win::wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = win::lastErrorText();
        return -1;
    }
    const DWORD type = GetFileType(h);
    // The open also accepts a pipe's name, which is refused here; the console and NUL are
    // character devices and pass.
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
        CloseHandle(h);
        why = "not a regular file or a character device";
        return -1;
    }
    const int fd = win::descriptorFor(h, _O_WRONLY | _O_APPEND);
    if (fd < 0) why = std::strerror(errno);
    return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
    int error = 0;
    return writeAll(fd, data, size, error);
}

bool writeAll(int fd, const char* data, size_t size, int& error) {
    const int saved = errno;  // a console handler leaves errno as it found it
    // Cleared so that a failure which sets no errno can be told apart below and reported as
    // ENOSPC.
    errno = 0;
    bool ok = true;
    for (size_t off = 0; off < size;) {
        // At most 1 MiB at once keeps the count within the int that _write returns; a short write
        // goes on from where it stopped.
        const int n = _write(fd, data + off, static_cast<unsigned>(std::min<size_t>(size - off, 1 << 20)));
        if (n <= 0) {
            errno = writeErrorNumber(errno);
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    error = ok ? 0 : errno != 0 ? errno : ENOSPC;
    errno = saved;
    return ok;
}

int writeErrorNumber(int error) {
    // Must run straight after the failed write, before another system call replaces this thread's
    // last error.
    const DWORD last = GetLastError();
    return last == ERROR_NO_DATA || last == ERROR_BROKEN_PIPE ? EPIPE : error;
}

void closeDescriptor(int fd) {
    if (fd >= 0) _close(fd);
}

}  // namespace ulx::platform
