// The standard streams of this process: whether one is a terminal, and how wide it is.
#pragma once

#include <cstddef>

namespace ulx::platform {

enum class Stream { In, Out, Err };

// The descriptor of a standard stream (for writeAll and the child process plumbing).
int descriptorOf(Stream stream);

bool isTerminal(Stream stream);

// Columns of the terminal on the stream; 80 when it is none or says 10 or fewer.
size_t terminalWidth(Stream stream);

}  // namespace ulx::platform
