// How a program of this project starts: its arguments handed on as UTF-8 and its standard
// streams set up for the system. On Linux that is what main receives. On Windows the arguments
// are taken from the wide command line (the narrow ones are in the ANSI code page, which loses
// Cyrillic and other file names), the console shows UTF-8 and reads virtual-terminal
// sequences, and the standard streams carry bytes unchanged (no "\r\n" for "\n").
#pragma once

namespace ulx::platform {

int runProgram(int argc, char** argv, int (*program)(int argc, char** argv));

}  // namespace ulx::platform
