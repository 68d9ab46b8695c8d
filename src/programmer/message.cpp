/*
 * Decides once per process whether standard output gets ANSI colours, and wraps text in SGR
 * sequences if so; the constructor and colourEnabled share one once_flag, so whichever runs first
 * fixes the answer.
 */
#include "programmer/message.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/terminal.h"

namespace ulx {

namespace {

bool g_colour = false;
std::once_flag g_colour_once;

// Colours only for a terminal; consoles here understand ANSI sequences natively.
void initTerminalColour() {
    const char* term = std::getenv("TERM");
    g_colour = platform::isTerminal(platform::Stream::Out) && term != nullptr && std::strcmp(term, "dumb") != 0;
}

}  // namespace

ULXProgMessage::ULXProgMessage() { std::call_once(g_colour_once, initTerminalColour); }

bool ULXProgMessage::colourEnabled() {
    // Static callers may come here before a printer exists.
    std::call_once(g_colour_once, initTerminalColour);
    return g_colour;
}

std::string ULXProgMessage::colour(const std::string& text, const char* sgr) {
    if (!colourEnabled()) return text;
    return std::string("\x1b[") + sgr + "m" + text + "\x1b[0m";
}

}  // namespace ulx
