/*
 * Tracks the one step that is running and passes its changes to the run's output, the log and an
 * optional handler. A step's text stays in g_stat from printStatus until a finishing call or an
 * error empties it, and that text decides whether there is anything to close. With the console
 * switched off, steps and errors are still tracked, but not printed. g_line_open follows the text
 * form only, since events leave no partial line behind.
 */
#include "console/ulx_aux.h"

#include <fmt/printf.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>

#include "console/logging.h"
#include "console/output.h"

namespace ulx {
namespace {

std::string g_stat;
bool g_cli_on = true;
ProgressHandler g_handler;
int g_error_count = 0;
std::vector<std::string> g_errors;
// A status line or progress bar is on the console without its line end. Read by a signal
// handler, hence atomic.
std::atomic<bool> g_line_open{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

}  // namespace

void printStatus(const std::string& text, double percent, bool force_close) {
    // The earlier step has to be closed before its text is overwritten, as finallizeStatus takes
    // the text from g_stat.
    if (!g_stat.empty() && force_close) finallizeStatus("OK");
    g_stat = text;
    if (g_handler) g_handler(text, percent);
    // kNoPercent is a marker, not a percentage, so it must be caught before the bar is computed
    // from it.
    if (percent == kNoPercent) {
        if (g_cli_on) {
            output::statusOpen(text);
            g_line_open = !output::events();
        }
        log::info("Status: %s", text);
        return;
    }
    // The bar has one cell for two percent: 25 gives b = 13, so 12 filled cells and 37 blanks,
    // which leaves one cell of the 50 for the bar's head.
    const int b = static_cast<int>(percent / 2) + 1;
    if (g_cli_on) {
        output::statusBar(text, b - 1, 50 - b, static_cast<int>(percent));
        g_line_open = !output::events();
    }
    // Only the exact ends are logged, which keeps the many steps in between out of the log.
    if (percent == 0) log::info("Status: %s Started", text);
    if (percent == 100) log::info("Status: %s Finished", text);
}

void printProgress(const std::string& text, uint64_t done, uint64_t total) {
    // The product is formed in double, so a large byte count cannot overflow: 200 of 800 gives 25.
    // A zero total would give a value that printStatus cannot convert to int.
    printStatus(text, static_cast<double>(done) * 100.0 / static_cast<double>(total));
    output::progress(text, done, total);
}

void initStepStatus(const std::string& text) { printStatus(text, 0, true); }

// Passes g_stat itself as the text. That works because force_close stays false; closing first
// would empty the string before it is shown.
void printCurrStatusProgress(double percent) { printStatus(g_stat, percent); }

namespace {

void endStep(const std::string& text, const std::string& outcome, bool tells_why) {
    // The step is forgotten even with the console off, so that a later error does not close it a
    // second time.
    g_stat.clear();
    if (!g_cli_on) return;
    output::statusDone(text, outcome, tells_why);
    g_line_open = false;
}

}  // namespace

void finallizeStepStatus(const std::string& text, const std::string& outcome) {
    endStep(text, outcome, true);
}

void finallizeStepNote(const std::string& text, const std::string& outcome) {
    endStep(text, outcome, false);
}

void finallizeStatus(const std::string& outcome) {
    const std::string text = g_stat;  // finallizeStepStatus empties g_stat first
    finallizeStepStatus(text, outcome);
}

void printError(const std::string& text) {
    // A step still running when an error arrives is ended as FAILED first, which puts the error on
    // a line of its own.
    if (!g_stat.empty()) finallizeStatus("FAILED");
    g_stat.clear();
    // The number is the count before this error, so the first one is numbered 0.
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
    if (g_cli_on) {
        // Splitting by lines indents each one by ten spaces; an empty text prints nothing, and a
        // final line end adds no blank line.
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
    if (!g_line_open) return;
    output::write("\n");
    output::flush();
    g_line_open = false;
}

bool statusLineOpen() { return g_line_open; }

void printBuffHex(const std::string& label, const Bytes& buffer) {
    // Checked first so that the hexadecimal text is not built when it would not be logged.
    if (!log::enabled(log::Level::DEBUG)) return;
    log::debug("%s%s", label, splitHexBuff(buffer.data(), buffer.size()));
}

void ulxProcessException(const std::string& label) {
    std::string trace = "Traceback: no error is being handled";
    // Rethrowing is the way to get at the error's text from here. Outside a catch block the
    // pointer is null and the default trace stays.
    if (auto current = std::current_exception()) {
        try {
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

}  // namespace ulx
