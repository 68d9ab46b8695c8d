// What the direct links read from their Port while a deadline runs: whatever has arrived, as
// soon as one byte has, or nothing once the deadline passed.
#pragma once

#include <chrono>

#include "base/bytes.h"

namespace ulx {
class Port;
}

namespace ulx::direct {

using Clock = std::chrono::steady_clock;

// A time in seconds as a clock duration (negative and NaN as 0, at most a day).
Clock::duration duration(double seconds);
Clock::time_point deadlineIn(double seconds);
// Waits at most until the deadline (in short slices, so that a caller's own deadlines are
// noticed in time); the port's read time-outs are as they were afterwards.
Bytes readUntil(Port& port, Clock::time_point deadline);

}  // namespace ulx::direct
