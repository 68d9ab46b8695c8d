/*
 * Converts text between UTF-8 and UTF-16, words system errors and turns handles into CRT
 * descriptors. Both converters call the system twice, first for the length and then to fill a
 * string of that size. errorText tries its own table first, then the system's message, which it
 * passes through utf8, and last the bare number.
 */
#include "platform/windows/win_text.h"

#include <fcntl.h>
#include <io.h>

namespace ulx::platform::win {

std::wstring wide(const std::string& text) {
    if (text.empty()) return L"";
    // The length is passed explicitly, so no terminator is counted and embedded nulls survive.
    // With flags at 0, malformed UTF-8 becomes replacement characters instead of failing the call.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// Takes a pointer and a length so that errorText can convert the system's buffer without copying
// it into a wstring first.
std::string utf8(const wchar_t* text, size_t length) {
    if (length == 0) return "";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr,
                            nullptr);
    return out;
}

std::string utf8(const std::wstring& text) { return utf8(text.c_str(), text.size()); }

// Several codes share one text, so code that must tell errors apart has to look at the number, as
// openFailureOf does.
std::string errorText(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return "Permission denied";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "Device or resource busy";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return "File exists";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return "Broken pipe";
        case ERROR_INVALID_HANDLE:
            return "Bad file descriptor";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "Cannot allocate memory";
        case ERROR_DIRECTORY:
            return "Not a directory";
        case ERROR_TOO_MANY_OPEN_FILES:
            return "Too many open files";
        case ERROR_INVALID_NAME:
            return "Invalid argument";
        case ERROR_FILENAME_EXCED_RANGE:
            return "File name too long";
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_GEN_FAILURE:
            return "Input/output error";
        case ERROR_OPERATION_ABORTED:
            return "Operation canceled";
        case WAIT_TIMEOUT:
        case ERROR_SEM_TIMEOUT:
            return "Connection timed out";
        default:
            break;
    }
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
    // hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are given for them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n ? utf8(text, n) : "";
    if (text) LocalFree(text);
    // System messages usually end in a full stop and a line break, which would split the sentence
    // a caller builds around them.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                            out.back() == '.')) {
        out.pop_back();
    }
    // Without a message, code 1234 becomes "system error 1234".
    return out.empty() ? "system error " + std::to_string(error) : out;
}

int descriptorFor(HANDLE h, int flags) {
    // Binary mode keeps the CRT from translating line ends in the data.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    // The handle is closed on failure too, so after this call the caller must not use or close it
    // in either case.
    if (fd < 0) CloseHandle(h);
    return fd;
}

}  // namespace ulx::platform::win
