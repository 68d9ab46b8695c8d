/*
 * Tells whether a standard stream is a console and how wide it is. Both queries go from the stream
 * to its CRT descriptor and then to the Windows handle behind it, so they follow a redirected
 * descriptor.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <io.h>

namespace ulx::platform {
namespace {

HANDLE handleOf(Stream stream) {
    const intptr_t h = _get_osfhandle(descriptorOf(stream));
    return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

}  // namespace

int descriptorOf(Stream stream) {
    switch (stream) {
        case Stream::In:
            return 0;
        case Stream::Out:
            return 1;
        case Stream::Err:
            break;
    }
    return 2;
}

// A console, not any character device: the CRT's _isatty takes NUL for a terminal.
bool isTerminal(Stream stream) {
    DWORD mode = 0;
    return GetConsoleMode(handleOf(stream), &mode) != 0;
}

size_t terminalWidth(Stream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handleOf(stream), &info)) {
        // Both window edges are inclusive: 0 to 119 is 120 columns. Widths of 10 or less, like a
        // failed query, give 80.
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 10) return static_cast<size_t>(columns);
    }
    return 80;
}

}  // namespace ulx::platform
