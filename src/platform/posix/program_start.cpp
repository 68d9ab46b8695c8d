/*
 * Calls program directly with unchanged arguments and returns its result.
 */
#include "platform/program_start.h"

namespace ulx::platform {

int runProgram(int argc, char** argv, int (*program)(int, char**)) { return program(argc, argv); }

}  // namespace ulx::platform
