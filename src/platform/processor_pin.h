// Keeps this process's threads that hand work to each other on one processor. A thread that
// wakes another and then waits for it costs far less when both run on the same processor:
// the one woken is not started on an idle processor of its own (on a virtual machine, an
// idle processor is a halted one that must be brought back first).
#pragma once

namespace ulx::platform {

// While at least one pin is held, the threads of the one that took the first pin run on the
// processor it ran on then; threads started from it in that time inherit the pin. Taking and
// releasing happen on that same thread; the last release gives it back every processor it
// had. Where the system does not allow it, nothing changes.
class ProcessorPin {
  public:
    ProcessorPin();
    ~ProcessorPin();
    ProcessorPin(const ProcessorPin&) = delete;
    ProcessorPin& operator=(const ProcessorPin&) = delete;
};

}  // namespace ulx::platform
