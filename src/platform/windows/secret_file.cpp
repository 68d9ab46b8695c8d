/*
 * Opens a file once and gives out its contents only after the open handle has passed checks on its
 * kind, the access others have, its owner and its size. Each refusal goes out through fail, so the
 * caller gets an empty result and a reason. The reading is left to readSecretContent, which pulls
 * the bytes through a callback on that same handle.
 */
#include "platform/secret_file.h"

#include "platform/common/secret_content.h"

#include <windows.h>

#include "base/crypto.h"
#include "platform/windows/file_access.h"
#include "platform/windows/win_text.h"

namespace ulx {

namespace {

// Returns nullopt so that a caller can refuse in one return statement; with a null why the reason
// is dropped.
std::nullopt_t fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, const SecretFileRules& rules) {
    namespace win = platform::win;
    const size_t max_size = rules.max_size;
    const std::string named = what + " " + path;
    // The checks are made on the handle that is read, not on the name.
    const win::Handle h(CreateFileW(win::wide(path).c_str(), GENERIC_READ | READ_CONTROL,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return fail(why, "cannot open " + named + ": " + win::lastErrorText());
    BY_HANDLE_FILE_INFORMATION info{};
    // The type is asked first, so a pipe or a device such as NUL is turned away before any file
    // information is requested.
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return fail(why, named + " is not a regular file");
    }
    // Reading permissions and owner through the handle needs the READ_CONTROL right requested at
    // the open.
    switch (win::othersAccessOf(h.get())) {
        case win::OthersAccess::None:
            break;
        case win::OthersAccess::Read:
            return fail(why, named + " is readable by others; " + win::icaclsMending(path));
        case win::OthersAccess::Write:
            return fail(why, named + " is writable by others; " + win::icaclsMending(path));
        case win::OthersAccess::Unknown:
            return fail(why, "cannot read the permissions of " + named + ": " +
                                 win::lastErrorText());
    }
    // Stricter than the owner check after it, which also lets SYSTEM and the Administrators own
    // the file.
    if (rules.own_file && !win::ownedByThisUser(h.get()))
        return fail(why, named + " belongs to another user; it must be the caller's own file");
    // As OpenSSH holds a key: a file that another user owns could be changed by that user.
    if (!win::ownedByThisUserOrSystem(h.get()))
        return fail(why, named + " is owned by another user; it must be yours, SYSTEM's or the "
                                 "Administrators'");
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined;
    // high 1 and low 0 give 4294967296.
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A file of exactly max_size bytes passes.
    if (size > max_size)
        return fail(why, named + " is larger than " + std::to_string(max_size) + " bytes");
    return readSecretContent(
        [&](char* chunk, size_t size, std::string& error) -> long {
            DWORD n = 0;
            // Here size is the room in chunk, hiding the file size outside. At the end of the file
            // ReadFile succeeds with n at 0, so the callback returns 0 there and -1 only on
            // failure.
            if (!ReadFile(h.get(), chunk, static_cast<DWORD>(size), &n, nullptr)) {
                error = win::lastErrorText();
                return -1;
            }
            return static_cast<long>(n);
        },
        rules, named, why);
}

}  // namespace ulx
