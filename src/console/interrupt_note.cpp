#include "console/interrupt_note.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

namespace ulx {
namespace {

// Two copies of each text: the flows fill the one the handler is not reading, then switch.
struct Texts {
    std::string note;           // for standard error, line end included
    std::string event_head;     // {"device":..,"event":"result","status":
    std::string event_seconds;  // ,"seconds":
    std::string event_tail;     // ,"error":..,"interrupted":true}\n
};
std::array<Texts, 2> g_texts;
std::atomic<int> g_current{0};
std::string g_device, g_error = "interrupted", g_line;
bool g_events = false;
timespec g_start{};

void rebuild() {
    const int next = 1 - g_current.load();
    Texts& t = g_texts[static_cast<size_t>(next)];
    t.note = g_line.empty() ? "" : g_line + "\n";
    t.event_head.clear();
    if (g_events) {
        using json = nlohmann::ordered_json;
        const auto text = [](const std::string& s) {
            return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        };
        t.event_head = "{\"device\":" + text(g_device) + ",\"event\":\"result\",\"status\":";
        t.event_seconds = ",\"seconds\":";
        t.event_tail = ",\"error\":" + text(g_error) + ",\"interrupted\":true}\n";
    }
    g_current.store(next);
}

void put(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Decimal digits of a non-negative number, into buf (at least 24 bytes); returns the length.
size_t digits(long long value, char* buf) {
    char rev[24];
    size_t n = 0;
    do {
        rev[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof rev);
    for (size_t i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
    return n;
}

}  // namespace

void interruptResultFor(const std::string& device) {
    clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_device = device;
    g_events = true;
    rebuild();
}

void setInterruptNote(const std::string& program, const std::string& text) {
    g_line = text.empty() ? "" : program + ": " + text;
    g_error = text.empty() ? "interrupted" : text;
    rebuild();
}

void sayInterrupted(int sig) {
    const Texts& t = g_texts[static_cast<size_t>(g_current.load())];
    put(STDERR_FILENO, t.note.data(), t.note.size());
    if (t.event_head.empty()) return;
    char buf[24];
    put(STDOUT_FILENO, t.event_head.data(), t.event_head.size());
    put(STDOUT_FILENO, buf, digits(128 + sig, buf));
    put(STDOUT_FILENO, t.event_seconds.data(), t.event_seconds.size());
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms =
        (now.tv_sec - g_start.tv_sec) * 1000LL + (now.tv_nsec - g_start.tv_nsec) / 1000000;
    put(STDOUT_FILENO, buf, digits(ms / 1000, buf));
    char frac[4] = {'.', static_cast<char>('0' + ms / 100 % 10),
                    static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
    put(STDOUT_FILENO, frac, sizeof frac);
    put(STDOUT_FILENO, t.event_tail.data(), t.event_tail.size());
}

}  // namespace ulx
