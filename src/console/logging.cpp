#include "console/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/terminal.h"

namespace ulx::log {
namespace {

// One piece of a parsed record format: literal text, or a named field with its printf modifiers.
struct Piece {
    std::string literal;
    std::string field;      // empty for literal text
    std::string modifiers;  // flags, width and precision, e.g. "-8"
    char conversion = 's';
};

enum class FieldKind { Text, Integer, Real };

struct FieldInfo {
    const char* name;
    FieldKind kind;
};

constexpr FieldInfo kFields[] = {
    {"name", FieldKind::Text},       {"levelname", FieldKind::Text},
    {"levelno", FieldKind::Integer}, {"message", FieldKind::Text},
    {"asctime", FieldKind::Text},    {"created", FieldKind::Real},
    {"msecs", FieldKind::Real},      {"process", FieldKind::Integer},
    {"thread", FieldKind::Integer},  {"threadName", FieldKind::Text},
};

const FieldInfo* findField(const std::string& name) {
    for (const auto& f : kFields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

bool isFlag(char c) { return c == '#' || c == '0' || c == '-' || c == ' ' || c == '+'; }

// Widest field width or precision a format may ask for: wider ones cannot be formatted (or
// would make every record megabytes long).
constexpr size_t kMaxFieldWidth = 4096;

// Reads decimal digits at format[j...] into modifiers; false when their value exceeds
// kMaxFieldWidth.
bool readWidth(const std::string& format, size_t& j, std::string& modifiers) {
    size_t value = 0;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
        value = value * 10 + static_cast<size_t>(format[j] - '0');
        if (value > kMaxFieldWidth) return false;
        modifiers += format[j++];
    }
    return true;
}

// Parses a format; returns false with a reason for anything printf-style formatting of a
// record would choke on.
bool parse(const std::string& format, std::vector<Piece>& out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    out.clear();
    std::string literal;
    size_t fields = 0;
    for (size_t i = 0; i < format.size();) {
        const char c = format[i];
        if (c != '%') {
            literal += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        if (i + 1 >= format.size() || format[i + 1] != '(') {
            return fail("Invalid format '" + format + "': a '%' without a field name");
        }
        const size_t close = format.find(')', i + 2);
        if (close == std::string::npos) return fail("Invalid format '" + format + "'");
        Piece piece;
        piece.field = format.substr(i + 2, close - i - 2);
        size_t j = close + 1;
        // A flag may be repeated ("%(levelno)00d"); it counts once.
        while (j < format.size() && isFlag(format[j])) {
            if (piece.modifiers.find(format[j]) == std::string::npos) piece.modifiers += format[j];
            ++j;
        }
        bool width_ok = readWidth(format, j, piece.modifiers);
        if (width_ok && j < format.size() && format[j] == '.') {
            piece.modifiers += format[j++];
            width_ok = readWidth(format, j, piece.modifiers);
        }
        if (!width_ok) {
            return fail("Invalid format '" + format + "': a field width or precision above " +
                        std::to_string(kMaxFieldWidth));
        }
        if (j >= format.size()) return fail("Invalid format '" + format + "'");
        piece.conversion = format[j];
        const FieldInfo* info = findField(piece.field);
        if (!info) return fail("Unknown log record field '" + piece.field + "'");
        const std::string textConv = "sra";
        const std::string intConv = "diouxXc";
        const std::string realConv = "eEfFgG";
        const char conv = piece.conversion;
        const bool ok =
            textConv.find(conv) != std::string::npos ||
            (info->kind != FieldKind::Text &&
             (intConv.find(conv) != std::string::npos || realConv.find(conv) != std::string::npos));
        if (!ok) {
            return fail("Invalid conversion '%" + std::string(1, conv) + "' for field '" +
                        piece.field + "'");
        }
        if (conv == 'r' || conv == 'a') piece.conversion = 's';
        if (!literal.empty()) {
            out.push_back(Piece{literal, "", "", 's'});
            literal.clear();
        }
        out.push_back(piece);
        ++fields;
        i = j + 1;
    }
    if (!literal.empty()) out.push_back(Piece{literal, "", "", 's'});
    if (fields == 0) return fail("Invalid format '" + format + "' for '%' style");
    return true;
}

std::string asctime(double unix_time) {
    const auto secs = static_cast<std::time_t>(std::floor(unix_time));
    int millis = static_cast<int>((unix_time - std::floor(unix_time)) * 1000.0);
    if (millis > 999) millis = 999;
    std::tm tm{};
    platform::localCalendarTime(secs, tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d}", buf, millis);
}

std::string render(const std::vector<Piece>& pieces, Level level, const std::string& message,
                   double unix_time) {
    std::string out;
    for (const auto& p : pieces) {
        if (p.field.empty()) {
            out += p.literal;
            continue;
        }
        const std::string directive = "%" + p.modifiers + p.conversion;
        const FieldInfo* info = findField(p.field);
        std::string text;
        long long integer = 0;
        double real = 0;
        if (p.field == "name")
            text = "root";
        else if (p.field == "levelname")
            text = levelName(level);
        else if (p.field == "levelno")
            integer = static_cast<int>(level);
        else if (p.field == "message")
            text = message;
        else if (p.field == "asctime")
            text = asctime(unix_time);
        else if (p.field == "created")
            real = unix_time;
        else if (p.field == "msecs")
            real = std::floor((unix_time - std::floor(unix_time)) * 1000.0);
        else if (p.field == "process")
            integer = platform::processId();
        else if (p.field == "thread")
            integer = platform::threadId();
        else if (p.field == "threadName")
            text = "MainThread";
        if (info->kind == FieldKind::Text) {
            out += fmt::sprintf(directive, text);
        } else if (p.conversion == 's') {
            out +=
                fmt::sprintf(directive, info->kind == FieldKind::Integer ? std::to_string(integer)
                                                                         : fmt::format("{}", real));
        } else if (std::string("eEfFgG").find(p.conversion) != std::string::npos) {
            out +=
                fmt::sprintf(directive, info->kind == FieldKind::Integer ? double(integer) : real);
        } else {
            out += fmt::sprintf(directive, info->kind == FieldKind::Integer
                                               ? integer
                                               : static_cast<long long>(real));
        }
    }
    return out;
}

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::NOTSET:
            return spdlog::level::trace;
        case Level::DEBUG:
            return spdlog::level::debug;
        case Level::INFO:
            return spdlog::level::info;
        case Level::WARNING:
            return spdlog::level::warn;
        case Level::ERROR:
            return spdlog::level::err;
        case Level::CRITICAL:
            return spdlog::level::critical;
    }
    return spdlog::level::trace;
}

Level fromSpd(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::debug:
            return Level::DEBUG;
        case spdlog::level::info:
            return Level::INFO;
        case spdlog::level::warn:
            return Level::WARNING;
        case spdlog::level::err:
            return Level::ERROR;
        case spdlog::level::critical:
            return Level::CRITICAL;
        default:
            return Level::NOTSET;
    }
}

// Renders spdlog records with the tool's record format.
class RecordFormatter final : public spdlog::formatter {
  public:
    explicit RecordFormatter(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const double t = std::chrono::duration<double>(msg.time.time_since_epoch()).count();
        const std::string line = render(pieces_, fromSpd(msg.level),
                                        std::string(msg.payload.data(), msg.payload.size()), t);
        dest.append(line.data(), line.data() + line.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<RecordFormatter>(pieces_);
    }

  private:
    std::vector<Piece> pieces_;
};

// The log file's descriptor (see platform::openLogFile), or an error with the reason.
int openLogFile(const std::string& filename) {
    std::string why;
    const int fd = platform::openLogFile(filename, why);
    if (fd < 0) throw std::runtime_error(why);
    return fd;
}

// Appends formatted records to a descriptor the sink owns.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    FdSink(int fd, std::string filename) : fd_(fd), filename_(std::move(filename)) {}
    ~FdSink() override { platform::closeDescriptor(fd_); }
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        // A log that cannot be written must not end the run.
        int error = 0;
        if (!platform::writeAll(fd_, text.data(), text.size(), error)) lost(error);
    }
    void flush_() override {}

  private:
    // Said once on standard error: the run goes on without the records.
    void lost(int error) {
        if (warned_) return;
        warned_ = true;
        const std::string text = platform::programName() +
                                 ": cannot write the log file " + printableText(filename_) + ": " +
                                 std::strerror(error) + "; its records are lost\n";
        platform::writeAll(platform::descriptorOf(platform::Stream::Err), text);
    }

    int fd_;
    const std::string filename_;
    bool warned_ = false;
};

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_mutex for replacement
std::atomic<int> g_threshold{static_cast<int>(Level::WARNING)};
std::atomic<bool> g_configured{false};
std::mutex g_first_error_mutex;
std::optional<std::string> g_first_error;  // guarded by g_first_error_mutex

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink, std::vector<Piece> pieces,
                                           Level level) {
    auto logger = std::make_shared<spdlog::logger>("ulx", std::move(sink));
    logger->set_formatter(std::make_unique<RecordFormatter>(std::move(pieces)));
    logger->set_level(toSpd(level));
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::shared_ptr<spdlog::logger> current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_logger) {
        // Before configuration, warnings and worse reach standard error as bare messages.
        std::vector<Piece> pieces;
        parse("%(message)s", pieces, nullptr);
        g_logger =
            makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), pieces, Level::WARNING);
    }
    return g_logger;
}

}  // namespace

std::optional<Level> levelFromName(const std::string& name) {
    if (name == "CRITICAL" || name == "FATAL") return Level::CRITICAL;
    if (name == "ERROR") return Level::ERROR;
    if (name == "WARNING" || name == "WARN") return Level::WARNING;
    if (name == "INFO") return Level::INFO;
    if (name == "DEBUG") return Level::DEBUG;
    if (name == "NOTSET") return Level::NOTSET;
    return std::nullopt;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::NOTSET:
            return "NOTSET";
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARNING:
            return "WARNING";
        case Level::ERROR:
            return "ERROR";
        case Level::CRITICAL:
            return "CRITICAL";
    }
    return "NOTSET";
}

bool validFormat(const std::string& format, std::string* error) {
    std::vector<Piece> pieces;
    return parse(format, pieces, error);
}

std::string formatRecord(const std::string& format, Level level, const std::string& message,
                         double unix_time) {
    std::vector<Piece> pieces;
    if (!parse(format, pieces, nullptr)) return message;
    return render(pieces, level, message, unix_time);
}

bool configure(Level level, const std::string& format, const std::string& filename,
               std::string* error) {
    if (g_configured.load()) return true;
    std::vector<Piece> pieces;
    if (!parse(format, pieces, error)) return false;
    spdlog::sink_ptr sink;
    try {
        if (filename.empty()) {
            sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        } else {
            sink = std::make_shared<FdSink>(openLogFile(filename), filename);
        }
    } catch (const std::exception& e) {
        if (error) *error = "Cannot open log file '" + printableText(filename) + "': " + e.what();
        return false;
    }
    auto logger = makeLogger(std::move(sink), std::move(pieces), level);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_logger = std::move(logger);
    }
    g_threshold.store(static_cast<int>(level));
    g_configured.store(true);
    return true;
}

bool isConfigured() { return g_configured.load(); }

void resetForTests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logger.reset();
    g_threshold.store(static_cast<int>(Level::WARNING));
    g_configured.store(false);
    std::lock_guard<std::mutex> first(g_first_error_mutex);
    g_first_error.reset();
}

bool enabled(Level level) {
    // NOTSET lets every record through.
    return static_cast<int>(level) >= g_threshold.load();
}

void write(Level level, const std::string& message) {
    if (level >= Level::ERROR) {
        std::lock_guard<std::mutex> lock(g_first_error_mutex);
        if (!g_first_error) g_first_error = message;
    }
    if (!enabled(level)) return;
    current()->log(toSpd(level), "{}", message);
}

std::string firstError() {
    std::lock_guard<std::mutex> lock(g_first_error_mutex);
    return g_first_error.value_or("");
}

}  // namespace ulx::log
