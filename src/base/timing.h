#pragma once
// Waits and elapsed times in seconds, as the flows count them.
#include <chrono>
#include <thread>

namespace ulx {

inline void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ulx
