// A small file named on the command line (a device list, a certificate file): read only when
// it is a regular file, so that a FIFO, a device or a folder in its place is refused at once
// instead of holding the run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ulx {

// The whole content. Nothing, with the reason in *why ("not a regular file", "larger than N
// bytes", or the system's text such as "No such file or directory"), otherwise.
std::optional<std::string> readRegularFile(const std::string& path, size_t max_size,
                                           std::string* why);

}  // namespace ulx
