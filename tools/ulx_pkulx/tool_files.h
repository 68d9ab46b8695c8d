// The files ulx_pkulx reads and writes by name: images and containers read whole, containers
// and images written in one piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx::pkulx_tool {

// A regular file read whole, at most max_size bytes; nothing, with the reason in why ("cannot
// open file: ...", "not a regular file", "file too large", "read error: ...").
std::optional<Bytes> readWholeFile(const std::string& path, uint64_t max_size, std::string* why);
// Writes a file in one piece (mode 0644 less the umask, or 0600); false with the reason in why.
bool writeWholeFile(const std::string& path, const Bytes& data, unsigned mode, std::string* why);

}  // namespace ulx::pkulx_tool
