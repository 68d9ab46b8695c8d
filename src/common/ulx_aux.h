// Console status lines, numbered error lines, hexadecimal dumps and the log line of a caught
// error. Process-wide state, used from the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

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

// Hexadecimal dump: " %02X" per byte, rows of `row` bytes separated by a line end and prefix.
// No buffer at all gives "NONE".
std::string splitHexBuff(const std::optional<Bytes>& buffer, size_t row = 32,
                         const std::string& prefix = "", bool no_ss = false);
std::string splitHexBuff(const uint8_t* data, size_t size, size_t row = 32,
                         const std::string& prefix = "", bool no_ss = false);
void printBuffHex(const std::string& label, const Bytes& buffer);

// A text that came from outside (a board, a file, a command line) made safe for a terminal:
// each control character (bytes below 0x20, and 0x7F) is shown as \xNN; everything else,
// UTF-8 included, stays as it is. With escape_backslash a backslash is shown as \x5C too, so
// that an escape in the output can always be told from one in the text.
std::string printableText(std::string_view text, bool escape_backslash = false);
// The text with its first letter in lower case (a system error message inside a sentence).
std::string lowerFirst(std::string text);

// A name from outside that is not meant to be read as text of its own (a file path given on
// the command line): like printableText with escape_backslash, and every byte that is not
// part of well-formed UTF-8 shown as \xNN as well, so that the name shown is the name given.
std::string printableName(std::string_view name);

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
