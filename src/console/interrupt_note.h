// What a run interrupted by a signal (Ctrl+C, SIGTERM) leaves behind, said as it ends: one
// line on standard error naming the board's state, set by the flows as they go, and in the
// events form the run's result event ("interrupted": true). Said by the signal handler, so
// both are made ready beforehand and written with nothing but write(2).
#pragma once

#include <string>

namespace ulx {

// The events form is on for this device: an interruption ends the run with its result event.
void interruptResultFor(const std::string& device);
// The line an interruption writes on standard error from now on (without its line end), and
// the "error" of the result event; empty: no line, and "interrupted" as the error.
void setInterruptNote(const std::string& program, const std::string& text);
// Writes what was made ready. Safe to call from a signal handler; sig is the signal's number
// (the result's status is 128 + sig).
void sayInterrupted(int sig);

}  // namespace ulx
