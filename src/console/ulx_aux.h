// Console status lines, numbered error lines, the log's hexadecimal dumps and the log line of a
// caught error. Process-wide state, used from the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/printable_text.h"

namespace ulx {

constexpr double kNoPercent = 255;

using ProgressHandler = std::function<void(const std::string& text, double percent)>;

void printStatus(const std::string& text, double percent = kNoPercent, bool force_close = false);
// The progress bar of a step that takes time, `done` of `total` units (total > 0); also a
// progress event when the run writes events.
void printProgress(const std::string& text, uint64_t done, uint64_t total);
void initStepStatus(const std::string& text);
void printCurrStatusProgress(double percent);
void finallizeStepStatus(const std::string& text, const std::string& outcome);
// The same for a step whose outcome, whatever it is, is not why the run fails: the run went on.
void finallizeStepNote(const std::string& text, const std::string& outcome);
void finallizeStatus(const std::string& outcome = "OK");
void printError(const std::string& text);
void printInfo(const std::string& text);
void printOpCode(const std::string& text);
void printNL();
// Ends a status line or progress bar left without its line end (a step that failed or was
// interrupted), so that what comes next starts on a line of its own.
void endStatusLine();
// Whether such a line is open; safe to call from a signal handler.
bool statusLineOpen();

void printBuffHex(const std::string& label, const Bytes& buffer);

// Logs the error being handled (call from inside a catch block) at error level as
// "***Exception <label>:<trace>".
void ulxProcessException(const std::string& label = "");

void cli_Enable(bool on);
void cli_setGlobalStatusHandler(ProgressHandler handler);

// Process-wide state, readable for the flows and the tests.
const std::string& globalStat();
int globalErrorCount();
const std::vector<std::string>& globalErrors();
void resetAuxStateForTests();

}  // namespace ulx
