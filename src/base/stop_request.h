// A request to stop the run's work at its next safe point, made by a signal handler while the
// board is somewhere it must be brought back from (see platform/interrupts.h). The flows and
// the image loader look at it between their steps; nothing sets it otherwise.
#pragma once

namespace ulx {

// Notes that `sig` asked the run to stop; safe to call from a signal handler.
void requestStop(int sig) noexcept;
// The signal that asked to stop, 0 while none did.
int stopSignal() noexcept;
inline bool stopRequested() noexcept { return stopSignal() != 0; }
void clearStopRequest() noexcept;

}  // namespace ulx
