/*
 * Answers questions about the running process, its program file and calendar time with Win32 and
 * CRT calls. programName builds on thisProgram, cutting the full path down to a bare name.
 */
#include "platform/system_info.h"

#include <windows.h>

#include "platform/windows/win_text.h"

namespace ulx::platform {

std::string systemName(const char*) { return "Windows"; }

long long processId() { return static_cast<long long>(GetCurrentProcessId()); }

long long threadId() { return static_cast<long long>(GetCurrentThreadId()); }

// Microsoft's localtime_s takes the result first and returns zero on success.
bool localCalendarTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

bool utcCalendarTime(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

// "C:\tools\abc.exe" gives "abc". When thisProgram fails its reason is dropped and the fixed name
// is returned.
std::string programName() {
    std::string why;
    std::string name = thisProgram(why);
    const size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name.empty() ? "ulx_cpc" : name;
}

std::string thisProgram(std::string& why) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) {
            why = "cannot find this program: " + win::lastErrorText();
            return "";
        }
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n means
        // a whole path; otherwise the buffer doubles, from 260 to 520 and so on.
        if (n < path.size()) {
            path.resize(n);
            return win::utf8(path);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace ulx::platform
