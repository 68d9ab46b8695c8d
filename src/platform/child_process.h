// Child runs of this program (the many-board runner's boards): started in a process group of
// their own with their standard output and error on pipes, a secret handed over on a pipe they
// inherit, waited for without blocking; and the wait on many descriptors at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ulx::platform {

using ProcessId = int;

struct ChildStart {
    std::string program;                 // the executable's path
    std::vector<std::string> arguments;  // after argv[0] (the program)
    // Written, with a line end, to a pipe the child reads on descriptor secret_fd; never on
    // its command line, which the process list shows. Nothing when empty.
    std::string secret;
    int secret_fd = 3;
};

struct Child {
    ProcessId pid = -1;
    int out_fd = -1;  // its standard output, to read
    int err_fd = -1;  // its standard error, to read
};

// How a child ended.
struct ChildEnd {
    bool exited = false;  // by its own exit, with status; otherwise by signal
    int status = 0;
    int signal = 0;
    bool ok() const { return exited && status == 0; }
};

// Starts the child with standard input on /dev/null, the stop signals, SIGCHLD and SIGPIPE at
// their defaults and none blocked, in a process group of its own (a terminal's Ctrl+C reaches
// it only through this program). Nothing, with the reason in why (empty when no pipe could be
// made), when it cannot start; a secret that cannot be handed over stops the start too.
std::optional<Child> startChild(const ChildStart& start, std::string& why);

// Sends the signal to the child's process group.
void signalGroup(ProcessId pid, int signal);

// The child's end if it has ended (without waiting), or after waiting for it when wait is set.
std::optional<ChildEnd> reapChild(ProcessId pid, bool wait);

// What came of a read of a child's pipe.
enum class ReadOutcome { Data, Nothing, End };
// Appends what the descriptor has (up to 64 KiB); End at the end of the stream or a failure.
ReadOutcome readSome(int fd, std::string& into);

// Waits until one of the descriptors is readable (or has ended) or timeout_ms passes; which
// are, in the order given (none after a signal cut the wait short). Empty when the wait failed.
std::vector<bool> waitReadable(const std::vector<int>& fds, int timeout_ms);

}  // namespace ulx::platform
