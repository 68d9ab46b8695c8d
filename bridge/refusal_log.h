// Records of connections that did not get in, bounded so that a loop of connections cannot
// flood the bridge's log: per reason, the first few in each window are written whole, the rest
// only counted, and one line at the window's end tells how many were left out and from where.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace ulx::bridge {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        size_t per_window = 10;
        std::chrono::seconds window = std::chrono::seconds(10);
        size_t sources = 1024;  // sources counted by name in one window; beyond, only counted
    };
    RefusalLog() : RefusalLog(Limits{}) {}
    explicit RefusalLog(const Limits& limits) : limits_(limits) {}

    // True when the record of this refusal may be written; false when it is only counted.
    // `level` is the caller's (a log level), handed back with the window's summary.
    bool admit(const std::string& reason, int level, const std::string& source,
               Clock::time_point now);
    struct Summary {
        int level;
        std::string text;
    };
    // The summary lines of the windows that have ended by now ("... 72998 more refused
    // connections (wrong token) from 127.0.0.5 in the last 10 s"), their counts cleared.
    // Called before admit(), so that a window is told before the next one starts.
    std::vector<Summary> flush(Clock::time_point now);
    // When the next window with left-out records ends (max() when none has any).
    Clock::time_point nextFlush() const;

  private:
    struct Window {
        Clock::time_point start;
        int level = 0;
        size_t written = 0, left_out = 0, uncounted_sources = 0;
        std::unordered_map<std::string, size_t> by_source;
    };
    std::string summary(const std::string& reason, const Window& w) const;

    const Limits limits_;
    std::map<std::string, Window> windows_;  // by reason
};

}  // namespace ulx::bridge
