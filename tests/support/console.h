// What the tool writes on its console, built here the way a reader checks it: a status line
// with its outcome, a status line left open, the progress bar of a flash write, the key block
// of a new binding, and the error records of the log.
#pragma once

#include <cstddef>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

namespace ulx::testing {

// "\r<text padded to 40> <30 dots><outcome right-aligned in 30>\n"
inline std::string statusLine(const std::string& text, const std::string& outcome) {
    return "\r" + text + std::string(text.size() < 40 ? 40 - text.size() : 0, ' ') + " " +
           std::string(30, '.') + std::string(30 - outcome.size(), ' ') + outcome + "\n";
}

// A status line left open (no outcome yet).
inline std::string pending(const std::string& text) {
    return "\r" + text + std::string(text.size() < 40 ? 40 - text.size() : 0, ' ') + " " +
           std::string(30, '.');
}

// The bar of "Writing data" at `percent`.
inline std::string progress(double percent) {
    const int b = static_cast<int>(percent / 2) + 1;
    return "\rWriting data" + std::string(28, ' ') + " [" + std::string(b - 1, '=') + ">" +
           std::string(b < 50 ? 50 - b : 0, ' ') + "] (" +
           std::to_string(static_cast<int>(percent)) + "%)";
}

// Opening and closing the device.
inline const std::string kOpen = statusLine("Openning port", "OK");
inline const std::string kClose = statusLine("Close port", "OK");

// How many times `what` occurs in the text.
inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What the tool says when the board stops answering.
// How many lines of the text start with `what`.
inline size_t linesStartingWith(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(what, 0) == 0;
    return n;
}

inline const std::string kNotResponding =
    "The device is not responding, if this happened during the transition to another "
    "firmware, this is normal, continue using it in another utility.\n";

// The block that shows the key of a new binding.
inline std::string keyBlock(const std::string& key) {
    return "\t\tBINDING KEY:\n\t\t\t\t\t" + key + "\n";
}

// The key of the nth binding block in the output (counted from 0), or empty.
inline std::string printedKey(const std::string& out, size_t nth = 0) {
    static const std::regex block("\t\tBINDING KEY:\n\t\t\t\t\t([0-9A-F]{32})\n");
    auto it = std::sregex_iterator(out.begin(), out.end(), block);
    for (size_t i = 0; i < nth && it != std::sregex_iterator(); ++i) ++it;
    return it == std::sregex_iterator() ? "" : (*it)[1].str();
}

// How many ERROR records a log in the default format holds (on standard error by default).
inline size_t errorLines(const std::string& log) {
    static const std::regex line("(^|\n)ERROR    \\[");
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// "Openning file", a progress bar before each chunk of a `size`-byte image, "Writing data".
inline std::string writing(size_t size, size_t chunk) {
    std::string out = statusLine("Openning file", "OK");
    for (size_t offset = 0; offset < size; offset += chunk)
        out += progress(static_cast<double>(offset) * 100.0 / static_cast<double>(size));
    return out + statusLine("Writing data", "OK");
}

}  // namespace ulx::testing
