/*
 * Pins the calling thread to its current processor, using one mutex-guarded count for the whole
 * process. The first pin saves the old mask and narrows it; the last release puts it back.
 */
#include "platform/processor_pin.h"

#include <pthread.h>
#include <sched.h>

#include <mutex>

namespace ulx::platform {
namespace {

struct PinState {
    std::mutex mutex;
    int held = 0;
    bool pinned = false;
    cpu_set_t before{};  // the mask of the pinned thread before its first pin
};

PinState& state() {
    static PinState s;
    return s;
}

}  // namespace

ProcessorPin::ProcessorPin() {
    PinState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A nested pin just raises the count, so the saved mask is not overwritten by the narrowed
    // one.
    if (s.held++ > 0) return;
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return;
    if (::pthread_getaffinity_np(::pthread_self(), sizeof s.before, &s.before) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    s.pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

ProcessorPin::~ProcessorPin() {
    PinState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // When pinning failed, the count still falls but no mask is restored.
    if (--s.held > 0 || !s.pinned) return;
    ::pthread_setaffinity_np(::pthread_self(), sizeof s.before, &s.before);
    s.pinned = false;
}

}  // namespace ulx::platform
