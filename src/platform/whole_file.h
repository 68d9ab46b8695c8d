// Whole files read into memory and written in one piece: firmware images and containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

// The content of a regular file of at most max_size bytes. Nothing, with the reason in *why
// ("cannot open file: ...", "not a regular file", "file too large", "read error: ..."), when
// the file cannot be opened or read, is no regular file or is larger. A FIFO in the file's
// place is refused, not waited on.
std::optional<Bytes> readWholeFile(const std::string& path, uint64_t max_size, std::string* why);

// Writes data as the file at path, replacing what was there only once all of it is written
// (a file beside it, then renamed), so that a failed write leaves no partial file. A new file
// gets `mode` (less the umask for 0644; exactly 0600 for a private one). A symbolic link at
// path is replaced, not followed. False with the reason in *why.
bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size, unsigned mode,
                    std::string* why);
inline bool writeWholeFile(const std::string& path, const Bytes& data, unsigned mode,
                           std::string* why) {
    return writeWholeFile(path, data.data(), data.size(), mode, why);
}

}  // namespace ulx
