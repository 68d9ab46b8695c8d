/*
 * Measures the file by seeking to its end, then reads it line by line into names; duplicates pass
 * through, for checkBoards to refuse once the -d names are merged in.
 */
#include "app/device_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/ulx_aux.h"

namespace ulx::app {
namespace {

// A list file is a short text; anything larger is not one.
constexpr std::streamoff kMaxListBytes = 1 << 20;

std::string trimmed(const std::string& line) {
    const char* blanks = " \t\r";
    const size_t from = line.find_first_not_of(blanks);
    if (from == std::string::npos) return "";
    // For " ab\r" from is 1 and the last kept index 2, so the length is 2; dropping "\r" lets CRLF
    // files work.
    return line.substr(from, line.find_last_not_of(blanks) - from + 1);
}

}  // namespace

std::optional<std::vector<std::string>> readDeviceList(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read " + printableText(path) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on input that cannot seek, such as a pipe, so that is refused too.
    if (size < 0 || size > kMaxListBytes) {
        why = printableText(path) + " is not a device list (too large)";
        return std::nullopt;
    }
    std::vector<std::string> devices;
    std::string line;
    while (std::getline(in, line)) {
        const std::string name = trimmed(line);
        // Tested after trimming, so an indented "#" also starts a comment; one inside a name
        // stays.
        if (name.empty() || name[0] == '#') continue;
        devices.push_back(name);
    }
    if (devices.empty()) {
        why = printableText(path) + " names no device";
        return std::nullopt;
    }
    return devices;
}

}  // namespace ulx::app
