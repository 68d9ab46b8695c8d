#include "console/output.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "base/crypto.h"
#include "console/event_names.h"
#include "console/interrupt_note.h"
#include "console/logging.h"
#include "console/standard_output.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace ulx::output {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The run's time counts from the start of the process.
const Clock::time_point g_start = Clock::now();

// Progress events of one step come at most this often (the first and the last always).
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

struct State {
    bool events = false;
    std::string device;
    bool failed = false;                // a write or a flush of standard output failed
    std::optional<std::string> reason;  // the flow's first failure, as one line
    // The progress step last reported, and what and when it last reported.
    std::string progress_step;
    uint64_t progress_done = 0;
    uint64_t progress_total = 0;
    Unit progress_unit = Unit::Bytes;
    Clock::time_point progress_at{};
    // Where and when the step's first event was: the rate is measured from there.
    uint64_t progress_first = 0;
    Clock::time_point progress_started{};
    // A radio notification waiting for its count.
    json radio;
};

State& state() {
    static State s;
    return s;
}

void put(std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) state().failed = true;
}

void pushOut() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (!state().failed) noteStandardOutputError(errno);
        state().failed = true;
    }
}

json event(Event name, const std::string& device) {
    json object;
    object["device"] = device;
    object["event"] = eventName(name);
    return object;
}

json event(Event name) { return event(name, state().device); }

// One event, whole on its line and flushed at once, so that a reader of the pipe never sees
// half of one. Board texts that are not UTF-8 are written with U+FFFD in place of the bad bytes.
void emit(const json& object) {
    std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    put(text);
    pushOut();
    crypto::cleanse(text);  // a binding key or a report that holds one
}

// The last line of a record that has several (the error's own words after a trace).
std::string oneLine(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string::npos) return "";
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

void keepReason(const std::string& text) {
    if (!state().reason && !text.empty()) state().reason = text;
}

}  // namespace

void useEvents(const std::string& device) {
    state().events = true;
    state().device = device;
    interruptResultFor(device);
}

bool events() { return state().events; }

void write(std::string_view text) {
    if (!state().events) put(text);
}

void textf(const char* format, ...) {
    if (state().events) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
        put(text);
    }
    va_end(again);
}

void line(std::string_view text) {
    if (state().events) return;
    put(text);
    put("\n");
}

void flush() { pushOut(); }

void failureLine(const std::string& text, bool overrides) {
    if (overrides) state().reason.reset();
    keepReason(text);
    line(text);
}

void failureReason(const std::string& text) { keepReason(text); }

void statusOpen(const std::string& text) {
    if (state().events) return;
    pushOut();
    put(fmt::sprintf("\r%-40s %s", text, std::string(30, '.')));
    pushOut();
}

void statusBar(const std::string& text, int bar, int blanks, int percent) {
    if (state().events) return;
    put(fmt::sprintf("\r%-40s [%s>%s] (%d%%)", text, std::string(bar > 0 ? bar : 0, '='),
                     std::string(blanks > 0 ? blanks : 0, ' '), percent));
    pushOut();
}

void statusDone(const std::string& text, const std::string& outcome, bool tells_why) {
    if (outcome != "OK" && tells_why) keepReason(text.empty() ? outcome : text + ": " + outcome);
    if (!state().events) {
        put(fmt::sprintf("\r%-40s %s", text, std::string(30, '.')));
        pushOut();
        put(fmt::sprintf("%30s\n", outcome));
        pushOut();
        return;
    }
    // A step that showed progress ends at its whole amount.
    State& s = state();
    if (outcome == "OK" && text == s.progress_step && s.progress_done != s.progress_total) {
        progress(text, s.progress_total, s.progress_total, s.progress_unit);
    }
    json object = event(Event::Step);
    object["step"] = text;
    object["outcome"] = outcome;
    emit(object);
}

void errorLine(const std::string& numbered, const std::string& text) {
    keepReason(text);
    if (state().events) return;
    put("\nError " + numbered + "\n");
    pushOut();
}

void progress(const std::string& step, uint64_t done, uint64_t total, Unit unit) {
    State& s = state();
    if (!s.events) return;
    const auto now = Clock::now();
    const bool new_step = step != s.progress_step || total != s.progress_total;
    if (!new_step) {
        if (done == s.progress_done) return;
        if (done != total && now - s.progress_at < kProgressEvery) return;
    }
    if (new_step) {
        s.progress_first = done;
        s.progress_started = now;
    }
    s.progress_step = step;
    s.progress_done = done;
    s.progress_total = total;
    s.progress_unit = unit;
    s.progress_at = now;
    json object = event(Event::Progress);
    object["step"] = step;
    object["done"] = done;
    object["total"] = total;
    const double seconds = std::chrono::duration<double>(now - s.progress_started).count();
    const uint64_t left = total > done ? total - done : 0;
    if (unit == Unit::Seconds) {
        object["seconds_left"] = left;
    } else if (done > s.progress_first && seconds > 0) {
        const double rate = static_cast<double>(done - s.progress_first) / seconds;
        object["bytes_per_second"] = std::llround(rate);
        object["seconds_left"] = std::round(static_cast<double>(left) / rate * 10) / 10;
    }
    emit(object);
}

void bindingKey(const std::string& key) {
    if (state().events) {
        json object = event(Event::BindingKey);
        object["key"] = key;
        emit(object);
        return;
    }
    std::string text = "\t\tBINDING KEY:\n\t\t\t\t\t" + key + "\n";
    put(text);
    pushOut();
    crypto::cleanse(text);
}

void version(const std::string& name, const char* which, uint64_t value) {
    const std::string hex = fmt::format("{:08X}", value);
    if (state().events) {
        json object = event(Event::Version);
        object["which"] = which;
        object["name"] = name;
        object["value"] = value;
        object["text"] = hex;
        emit(object);
        return;
    }
    put("\t\t" + name + ": \t\t" + hex + "\n");
    pushOut();
}

void report(const json& object) {
    if (state().events) {
        json wrapped = event(Event::Report);
        wrapped["report"] = object;
        emit(wrapped);
        return;
    }
    jsonValue(object);
}

void jsonValue(const json& value) {
    if (state().events) return;
    std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
    text += '\n';
    put(text);
    pushOut();
    crypto::cleanse(text);
}

void radioPacket(unsigned channel_index, int rssi, const Bytes& packet) {
    if (state().events) {
        json object = event(Event::Radio);
        object["notification"] = "packet";
        object["channelHoppingChannelIndex"] = channel_index;
        object["rssi"] = rssi;
        std::string hex = splitHexBuff(packet.data(), packet.size(), packet.size() + 1);
        object["packet"] = hex.empty() ? hex : hex.substr(1);
        state().radio = std::move(object);
        return;
    }
    put(fmt::sprintf("Radio channelHoppingChannelIndex: 0x%X\n", channel_index));
    put(fmt::sprintf("Radio rssi: %d\n", rssi));
    put(splitHexBuff(packet.data(), packet.size()) + "\n");
}

void radioUnknown() {
    if (state().events) {
        json object = event(Event::Radio);
        object["notification"] = "unknown";
        state().radio = std::move(object);
        return;
    }
    put("Unknown notification\n");
}

void radioCount(bool ok, int count) {
    if (state().events) {
        json object = std::move(state().radio);
        state().radio = json();
        if (object.is_null()) object = event(Event::Radio);
        object[ok ? "rx_ok" : "rx_fail"] = count;
        emit(object);
        return;
    }
    put(fmt::sprintf(ok ? "Radio rx ok: %d\n\n" : "Radio rx fail: %d\n\n", count));
    pushOut();
}

bool finish(int status) {
    State& s = state();
    if (s.events) {
        json object = event(Event::Result);
        object["status"] = status;
        const double seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
        object["seconds"] = std::round(seconds * 1000) / 1000;
        if (status != 0) {
            std::string why = s.reason.value_or(oneLine(log::firstError()));
            if (why.empty()) why = fmt::format("ended with status {}", status);
            object["error"] = why;
        }
        emit(object);
    }
    pushOut();
    return !s.failed;
}

bool failed() { return state().failed; }

void endLineAtOnce() { platform::writeAll(platform::descriptorOf(platform::Stream::Out), "\n", 1); }

// The runner's output goes out past the buffer, and a reader that went away is not the run's
// failure: its boards' results stand.
void relay(std::string_view text) {
    pushOut();
    platform::writeAll(platform::descriptorOf(platform::Stream::Out), text.data(), text.size());
}

namespace {

void relayEvent(const json& object) {
    std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    relay(text);
    crypto::cleanse(text);
}

}  // namespace

void boardReport(const std::string& device, const json& report) {
    json object = event(Event::Report, device);
    object["report"] = report;
    relayEvent(object);
}

void boardResult(const std::string& device, int status, double seconds, const std::string& error) {
    json object = event(Event::Result, device);
    object["status"] = status;
    object["seconds"] = std::round(seconds * 10) / 10;
    if (status != 0) object["error"] = error;
    relayEvent(object);
}

void summary(size_t ok, const std::vector<std::string>& failed_devices) {
    json object;
    object["event"] = eventName(Event::Summary);
    object["ok"] = ok;
    object["failed"] = failed_devices.size();
    object["failed_devices"] = failed_devices;
    relayEvent(object);
}

void resetForTests() { state() = State(); }

}  // namespace ulx::output
