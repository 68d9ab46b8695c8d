// The serving loops' one wait: until the host's bytes, a request on the stop pipe, an open or
// close of the line, or the next deadline.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "cpc_trace.h"
#include "pty.h"

namespace sim {

struct Woken {
    bool requests = false;  // bytes on the stop pipe
    bool open_close = false;
    bool input = false;   // the host's bytes are there
    bool hangup = false;  // the line failed
};

// Sleeps until something of the above or the deadline (none: no deadline); empty when the
// wait itself failed (errno tells why), a Woken with nothing set when a signal cut it short.
std::optional<Woken> waitOnLine(const Pty& pty, int stop_fd,
                                std::optional<std::chrono::steady_clock::time_point> wake);

// Takes the bytes on the stop pipe: on_stats for each count request (stats_request), true when
// anything else asked the loop to stop.
bool takeStopRequests(int stop_fd, char stats_request, const std::function<void()>& on_stats);

// After a wait: reads the host's bytes when they are there and hands them to `receive`; false,
// with the reason in the trace, when the line failed or was closed under the simulator.
bool takeLineInput(const Woken& woken, Pty& pty, Trace& trace, uint8_t* buf, size_t size,
                   const std::function<void(const uint8_t*, size_t)>& receive);

}  // namespace sim
