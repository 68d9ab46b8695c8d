/*
 * Answers questions about the system and this process through plain POSIX, Linux and glibc calls.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ulx::platform {

std::string systemName(const char* otherwise) {
    utsname u{};
    return ::uname(&u) == 0 ? u.sysname : otherwise;
}

long long processId() { return static_cast<long long>(::getpid()); }

// The kernel's thread id, which on Linux equals the process id in the main thread.
long long threadId() { return static_cast<long long>(::gettid()); }

// The reentrant form fills the caller's out instead of a shared static buffer.
bool localCalendarTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

bool utcCalendarTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

std::string programName() { return program_invocation_short_name; }

std::string thisProgram(std::string& why) {
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        why = std::string("cannot find this program: ") + std::strerror(errno);
        return "";
    }
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace ulx::platform
