/*
 * Hands the command line to ulx::app::Main and returns its status.
 */
#include "app/cli.h"

int main(int argc, char** argv) { return ulx::app::Main(argc, argv); }
