// The devices of a run named in a file (--devices FILE): one device name per line; blank lines
// and lines starting with "#" are skipped, blanks around a name are dropped.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ulx::app {

// The names in the file, in order; empty with why set when the file cannot be read or names
// no device.
std::optional<std::vector<std::string>> readDeviceList(const std::string& path, std::string& why);

}  // namespace ulx::app
