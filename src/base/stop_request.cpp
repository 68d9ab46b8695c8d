#include "base/stop_request.h"

#include <atomic>

namespace ulx {
namespace {

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

void requestStop(int sig) noexcept { g_stop_signal.store(sig); }

int stopSignal() noexcept { return g_stop_signal.load(); }

void clearStopRequest() noexcept { g_stop_signal.store(0); }

}  // namespace ulx
