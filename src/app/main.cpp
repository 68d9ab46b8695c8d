/*
 * Passes the arguments and Main to runProgram, whose result becomes the exit status.
 */
#include "app/cli.h"
#include "platform/program_start.h"

int main(int argc, char** argv) { return ulx::platform::runProgram(argc, argv, ulx::app::Main); }
