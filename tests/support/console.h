// What the tool writes on its console, built here the way a reader checks it: a status line
// with its outcome, a status line left open, and the progress bar of a flash write.
#pragma once

#include <cstddef>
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

// "Openning file", a progress bar before each chunk of a `size`-byte image, "Writing data".
inline std::string writing(size_t size, size_t chunk) {
    std::string out = statusLine("Openning file", "OK");
    for (size_t offset = 0; offset < size; offset += chunk)
        out += progress(static_cast<double>(offset) * 100.0 / static_cast<double>(size));
    return out + statusLine("Writing data", "OK");
}

}  // namespace ulx::testing
