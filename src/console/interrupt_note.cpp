#include "console/interrupt_note.h"

#include <array>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/terminal.h"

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
std::chrono::steady_clock::time_point g_start;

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

void put(int fd, const char* data, size_t size) { platform::writeAll(fd, data, size); }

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
    g_start = std::chrono::steady_clock::now();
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
    put(platform::descriptorOf(platform::Stream::Err), t.note.data(), t.note.size());
    if (t.event_head.empty()) return;
    const int out = platform::descriptorOf(platform::Stream::Out);
    char buf[24];
    put(out, t.event_head.data(), t.event_head.size());
    put(out, buf, digits(128 + sig, buf));
    put(out, t.event_seconds.data(), t.event_seconds.size());
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - g_start)
                             .count();
    put(out, buf, digits(ms / 1000, buf));
    char frac[4] = {'.', static_cast<char>('0' + ms / 100 % 10),
                    static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
    put(out, frac, sizeof frac);
    put(out, t.event_tail.data(), t.event_tail.size());
}

}  // namespace ulx
