/*
 * Maps the standard streams to descriptors and asks the terminal behind them for its properties.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace ulx::platform {

int descriptorOf(Stream stream) {
    switch (stream) {
        case Stream::In:
            return STDIN_FILENO;
        case Stream::Out:
            return STDOUT_FILENO;
        case Stream::Err:
            // Falls out to the return below, which also serves any unlisted value.
            break;
    }
    return STDERR_FILENO;
}

bool isTerminal(Stream stream) { return ::isatty(descriptorOf(stream)) == 1; }

size_t terminalWidth(Stream stream) {
    winsize ws{};
    // Tiny or unset widths count as unknown: 0 or 10 columns give 80, while 11 is used as is.
    if (::ioctl(descriptorOf(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
    return 80;
}

}  // namespace ulx::platform
