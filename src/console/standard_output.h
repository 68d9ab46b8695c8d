// The end of every program's standard output: text that could not be written makes the run
// fail, so that a report (or a new binding key) that went nowhere is never taken for success.
#pragma once

namespace ulx {

// Call right after a new binding key was printed: when it did not reach standard output, the
// end of the run says that the key is lost.
void noteNewBindingKeyPrinted();

// The reason of a failed write to standard output (an errno value), kept when it is the first.
void noteStandardOutputError(int error);

// Flushes and closes standard output. False, after one line on standard error that starts
// with `program`, when anything written to it was lost; the run then ends with status 255.
bool closeStandardOutput(const char* program);

// The exit status a program returns at its end: `status`, or 255 when standard output lost
// text (closeStandardOutput).
int finishStandardOutput(const char* program, int status);

}  // namespace ulx
