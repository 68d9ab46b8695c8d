// The process-wide logger: level names and record formats in the style of the tool's
// command line ("%(levelname)-8s [%(asctime)s]  %(message)s"), records to a file or to
// standard error. Safe to call from any thread.
#pragma once

#include <fmt/printf.h>

#include <optional>
#include <string>

namespace ulx::log {

enum class Level : int {
    NOTSET = 0,
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50
};

inline constexpr const char* kDefaultFormat = "%(levelname)-8s [%(asctime)s]  %(message)s";

// "CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"; upper case only.
std::optional<Level> levelFromName(const std::string& name);
const char* levelName(Level level);

// Configures the logger once per run. Fails (returns false and leaves the logger as it was)
// when the format names no valid field or names an unknown one, or when the file cannot be
// opened for appending; error, when given, receives the reason. A second successful call in
// the same run changes nothing.
bool configure(Level level, const std::string& format, const std::string& filename,
               std::string* error = nullptr);
bool isConfigured();
// Back to the state of a fresh process (tests only).
void resetForTests();

// Checks a record format without configuring anything.
bool validFormat(const std::string& format, std::string* error = nullptr);
// Formats one record with a format that validFormat accepted (exposed for tests).
std::string formatRecord(const std::string& format, Level level, const std::string& message,
                         double unix_time);

bool enabled(Level level);
void write(Level level, const std::string& message);

// The message of the run's first record at ERROR or above, kept whatever the configured level
// lets through (the one-line reason of a failed run); empty when there was none.
std::string firstError();

// printf-style helpers: ulx::log::info("Port %s has been closed!", name);
template <class... Args>
void logf(Level level, const char* format, const Args&... args) {
    // Errors are formatted even when dropped: the first one is kept as the run's reason.
    if (!enabled(level) && level < Level::ERROR) return;
    if constexpr (sizeof...(Args) == 0) {
        write(level, format);
    } else {
        std::string message;
        try {
            message = fmt::sprintf(format, args...);
        } catch (const std::exception&) {
            // A record whose arguments do not fit its format must not end the run.
            message = std::string(format) + " (the record's arguments do not fit its format)";
        }
        write(level, message);
    }
}
template <class... Args>
void debug(const char* f, const Args&... a) {
    logf(Level::DEBUG, f, a...);
}
template <class... Args>
void info(const char* f, const Args&... a) {
    logf(Level::INFO, f, a...);
}
template <class... Args>
void warning(const char* f, const Args&... a) {
    logf(Level::WARNING, f, a...);
}
template <class... Args>
void error(const char* f, const Args&... a) {
    logf(Level::ERROR, f, a...);
}
template <class... Args>
void critical(const char* f, const Args&... a) {
    logf(Level::CRITICAL, f, a...);
}

}  // namespace ulx::log
