// What the direct links do with their Port: open it (raising errors, as the CPC link does),
// close it, and read from it while a deadline runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"

namespace ulx {
class Port;
}

namespace ulx::direct {

using Clock = std::chrono::steady_clock;

// A time in seconds as a clock duration (negative and NaN as 0, at most a day).
Clock::duration duration(double seconds);
Clock::time_point deadlineIn(double seconds);
// The port opened, raising its errors from then on; empty when it cannot be opened (the port
// has logged why).
std::unique_ptr<Port> openPort(const std::string& portname, uint32_t baudrate);
// Waits pause_s, then closes the port; false when closing fails.
bool closePort(Port& port, double pause_s);

// Whatever has arrived, as soon as one byte has, or nothing once the deadline passed. Waits at
// most until the deadline (in short slices, so that a caller's own deadlines are
// noticed in time); the port's read time-outs are as they were afterwards.
Bytes readUntil(Port& port, Clock::time_point deadline);

}  // namespace ulx::direct
