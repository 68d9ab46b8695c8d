/*
 * Shows steps as status lines and bars on the console, collects numbered errors, and turns bytes
 * and outside text into printable form. A step starts in printStatus, which keeps its text in
 * g_stat, calls the handler and draws through output; finallizeStepStatus closes it and empties
 * g_stat. printError closes a step still in progress as FAILED before it adds its own line. With
 * the console switched off, the handler, the log and the error list still work. g_line_open is
 * kept apart from g_stat so that an unfinished line can be ended later.
 */
#include "common/ulx_aux.h"

#include <fmt/printf.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>

#include "common/logging.h"
#include "common/output.h"
#include "common/utf8.h"

namespace ulx {
namespace {

// Text of the step in progress; empty means there is none to close.
std::string g_stat;
bool g_cli_on = true;
ProgressHandler g_handler;
// Stays equal to g_errors.size(): printError advances both and the reset clears both.
int g_error_count = 0;
std::vector<std::string> g_errors;
// A status line or progress bar is on the console without its line end. Read by a signal
// handler, hence atomic.
std::atomic<bool> g_line_open{false};
// A lock could deadlock if the signal arrived while the interrupted thread held it.
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

}  // namespace

void printStatus(const std::string& text, double percent, bool force_close) {
    // Must run before g_stat is overwritten, or the previous step would be closed under the new
    // text.
    if (!g_stat.empty() && force_close) finallizeStatus("OK");
    g_stat = text;
    if (g_handler) g_handler(text, percent);
    if (percent == kNoPercent) {
        if (g_cli_on) {
            output::statusOpen(text);
            g_line_open = !output::events();
        }
        log::info("Status: %s", text);
        return;
    }
    // Each cell stands for 2 percent: at 50, b is 26 and the bar gets 25 and 24; at 100 it gets 50
    // and -1.
    const int b = static_cast<int>(percent / 2) + 1;
    if (g_cli_on) {
        output::statusBar(text, b - 1, 50 - b, static_cast<int>(percent));
        g_line_open = !output::events();
    }
    // Only exact values are logged, so the steps in between do not fill the log; 3 of 3 units
    // gives exactly 100.
    if (percent == 0) log::info("Status: %s Started", text);
    if (percent == 100) log::info("Status: %s Finished", text);
}

void printProgress(const std::string& text, uint64_t done, uint64_t total) {
    printStatus(text, static_cast<double>(done) * 100.0 / static_cast<double>(total));
    output::progress(text, done, total);
}

void initStepStatus(const std::string& text) { printStatus(text, 0, true); }

// Here text refers to g_stat itself, so force_close has to stay false: closing the step would
// empty the text before it is drawn.
void printCurrStatusProgress(double percent) { printStatus(g_stat, percent); }

void finallizeStepStatus(const std::string& text, const std::string& outcome) {
    g_stat.clear();
    if (!g_cli_on) return;
    output::statusDone(text, outcome);
    g_line_open = false;
}

void finallizeStatus(const std::string& outcome) {
    const std::string text = g_stat;  // finallizeStepStatus empties g_stat first
    finallizeStepStatus(text, outcome);
}

void printError(const std::string& text) {
    if (!g_stat.empty()) finallizeStatus("FAILED");
    g_stat.clear();
    // The number is taken before the count goes up, so the first error is 0.
    const std::string line = fmt::sprintf("%2d\t %s", g_error_count, text);
    if (g_cli_on) {
        output::errorLine(line, text);
        g_line_open = false;
    }
    g_errors.push_back(line);
    log::error("%s", line);
    ++g_error_count;
}

void printInfo(const std::string& text) {
    // The console gets each line indented by ten spaces, the log the whole text in one call.
    if (g_cli_on) {
        std::istringstream in(text);
        std::string piece;
        while (std::getline(in, piece)) output::write(std::string(10, ' ') + piece + "\n");
        output::flush();
    }
    log::info("%s", text);
}

void printOpCode(const std::string& text) {
    if (!g_cli_on) return;
    output::write(fmt::sprintf("%30s\n", text));
    output::flush();
}

void printNL() {
    if (!g_cli_on) return;
    output::write("\n");
    output::flush();
    g_line_open = false;
}

void endStatusLine() {
    // Tests the open line and not g_cli_on, so a line left open before the console was switched
    // off is still ended.
    if (!g_line_open) return;
    output::write("\n");
    output::flush();
    g_line_open = false;
}

bool statusLineOpen() { return g_line_open; }

std::string splitHexBuff(const uint8_t* data, size_t size, size_t row, const std::string& prefix,
                         bool no_ss) {
    if (row == 0) row = 32;
    const size_t full = size / row;
    const size_t rest = size % row;
    std::string text;
    // Three characters per byte, plus at most full + 1 line ends with prefix.
    text.reserve(size * 3 + (full + 1) * (prefix.size() + 1));
    static const char kHex[] = "0123456789ABCDEF";
    auto put = [&](uint8_t b) {
        text += ' ';
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    };
    // A dump shorter than one row stays on the caller's line. no_ss drops only this leading break,
    // not those between rows.
    if (full > 0 && !no_ss) text += "\n" + prefix;
    size_t pos = 0;
    for (size_t r = 0; r < full; ++r) {
        for (size_t i = 0; i < row; ++i) put(data[pos++]);
        // No break after the last full row when nothing follows: with row 2, 4 bytes get one break
        // between rows, 5 bytes get two.
        if (!(r + 1 == full && rest == 0)) text += "\n" + prefix;
    }
    for (size_t i = 0; i < rest; ++i) put(data[pos++]);
    return text;
}

std::string printableText(std::string_view text, bool escape_backslash) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // With a signed char, UTF-8 bytes would be negative and pass the test for control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || (escape_backslash && c == '\\')) {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string printableName(std::string_view name) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* data = reinterpret_cast<const uint8_t*>(name.data());
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const uint8_t c = data[i];
        const size_t n = c >= 0x80 ? utf8SequenceLength(data, name.size(), i) : 1;
        if (n > 1) {
            out.append(name.substr(i, n));
            i += n;
            continue;
        }
        // A high byte that begins no sequence is escaped alone, and the scan resumes at the very
        // next byte.
        if (c < 0x20 || c == 0x7F || c == '\\' || c >= 0x80) {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    return out;
}

std::string splitHexBuff(const std::optional<Bytes>& buffer, size_t row, const std::string& prefix,
                         bool no_ss) {
    if (!buffer) return "NONE";
    return splitHexBuff(buffer->data(), buffer->size(), row, prefix, no_ss);
}

void printBuffHex(const std::string& label, const Bytes& buffer) {
    // Checked first so that no dump is built when debug logging is off.
    if (!log::enabled(log::Level::DEBUG)) return;
    log::debug("%s%s", label, splitHexBuff(buffer.data(), buffer.size()));
}

void ulxProcessException(const std::string& label) {
    std::string trace = "Traceback: no error is being handled";
    if (auto current = std::current_exception()) {
        try {
            // Rethrowing is how the type of the current exception, and with it what(), can be
            // reached.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            // The error's own words; the program's type names mean nothing to a user.
            trace = fmt::sprintf("\nTraceback (most recent call last):\n  %s\n%s", label, e.what());
        } catch (...) {
            trace =
                fmt::sprintf("\nTraceback (most recent call last):\n  %s\nunknown error", label);
        }
    }
    log::error("***Exception %s:%s", label, trace);
}

void cli_Enable(bool on) { g_cli_on = on; }
// An empty handler turns the calls off; a plain status reaches the handler with kNoPercent as its
// percentage.
void cli_setGlobalStatusHandler(ProgressHandler handler) { g_handler = std::move(handler); }

const std::string& globalStat() { return g_stat; }
int globalErrorCount() { return g_error_count; }
const std::vector<std::string>& globalErrors() { return g_errors; }

void resetAuxStateForTests() {
    g_stat.clear();
    g_cli_on = true;
    g_handler = nullptr;
    g_error_count = 0;
    g_errors.clear();
    g_line_open = false;
}

std::string lowerFirst(std::string text) {
    // Only the first byte changes; the cast keeps it in the range std::tolower accepts.
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace ulx
