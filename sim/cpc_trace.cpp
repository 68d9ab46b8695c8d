/*
 * Prefixes each text with the local time to the millisecond and appends it to the chosen stream.
 * Without a stream, as after open() with an empty path, line() returns at once.
 */
#include "cpc_trace.h"

#include <chrono>
#include <ctime>

namespace sim {

Trace::~Trace() {
    if (file_ && owned_) std::fclose(file_);
}

bool Trace::open(const std::string& path) {
    if (path.empty()) return true;
    if (path == "-") {
        file_ = stderr;
        // The destructor must not close standard error, which the process still uses.
        owned_ = false;
        return true;
    }
    file_ = std::fopen(path.c_str(), "a");
    owned_ = file_ != nullptr;
    return file_ != nullptr;
}

void Trace::line(const std::string& text) {
    if (!file_) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::fprintf(file_, "%s.%03ld %s\n", stamp, ms, text.c_str());
    // Flushed line by line, so that a reader following the file sees each event as it happens.
    std::fflush(file_);
}

}  // namespace sim
