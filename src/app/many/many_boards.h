// Many boards from one command: each board runs in a child process of this program (the same
// command with --json and one -d), in its own process group with its standard output on a
// pipe. One loop reads the children's event lines, shows them (terminal view, plain lines or
// the events themselves), and ends with a summary. A board's crash, hang or vanished device
// touches no other board.
//
// A board's binding key never appears on a child's command line (the process list shows it):
// it goes through a pipe the child inherits, named by the hidden option --key-fd.
#pragma once

#include <string>
#include <vector>

#include "app/cli.h"

namespace ulx::app {

// Runs the command on every board of args.devices (at most args.jobs at once) and returns the
// run's exit status: 0 when every board succeeded, 255 otherwise (also after an interruption),
// 130 after a second one, 2 for a keys file that cannot be used.
int runManyBoards(const Args& args);

// The command line of one board's child run (without the program path), for the device.
std::vector<std::string> childArguments(const Args& args, const std::string& device,
                                        bool key_on_fd);

// The command line, quoted for a shell, that runs the same command on the given boards only.
std::string retryCommand(const Args& args, const std::vector<std::string>& devices);

}  // namespace ulx::app
