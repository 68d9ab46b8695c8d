/*
 * Makes a run fail when text for standard output was lost. Each check flushes the stream and reads
 * its error flag, which stays set once a write has failed, so an early loss still shows at the
 * close. The first known errno is kept for the message. A key is marked lost only by the check
 * made right after it was printed, so that note has to come before the close.
 */
#include "console/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace ulx {
namespace {

constexpr int kLostOutputStatus = 255;

bool g_key_lost = false;
int g_first_error = 0;  // errno of the first failure seen, 0 when none was seen

// Writes what is buffered; false when standard output has failed, now or before.
bool flushed() {
    // errno is cleared because the check can fail on the old error flag alone, with fflush
    // succeeding, and a stale errno would then be kept as the reason.
    errno = 0;
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok && g_first_error == 0) g_first_error = platform::writeErrorNumber(errno);
    return ok;
}

}  // namespace

void noteStandardOutputError(int error) {
    if (g_first_error == 0) g_first_error = error;
}

void noteNewBindingKeyPrinted() {
    if (!flushed()) g_key_lost = true;
}

bool closeStandardOutput(const char* program) {
    bool ok = flushed();
    errno = 0;
    // Closing can report a loss that the flush did not, so its result counts too.
    if (std::fclose(stdout) != 0 && ok) {
        ok = false;
        g_first_error = platform::writeErrorNumber(errno);
    }
    if (ok) return true;
    if (g_key_lost) {
        std::fprintf(stderr,
                     "%s: the new binding key could not be written to standard output; bind "
                     "again\n",
                     program);
    } else {
        const std::string why = g_first_error != 0 ? std::strerror(g_first_error) : "write error";
        std::fprintf(stderr, "%s: standard output could not be written: %s\n", program,
                     why.c_str());
    }
    return false;
}

int finishStandardOutput(const char* program, int status) {
    return closeStandardOutput(program) ? status : kLostOutputStatus;
}

}  // namespace ulx
