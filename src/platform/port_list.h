// The serial ports the operating system lists, with what it knows of their USB adapters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulx::platform {

struct ListedPort {
    std::string name;         // what opens it: a device path, or COMn on Windows
    uint32_t vid = 0;         // USB vendor id, 0 without USB information
    uint32_t pid = 0;         // USB product id, 0 without USB information
    std::string uuid;         // USB serial number; empty when the adapter has none, "-" when
                              // the port has no USB information at all
    std::string description;  // the adapter's product text; empty without USB information
};

// The ports present now, sorted by name (COM2 before COM10).
std::vector<ListedPort> listSerialPorts();

}  // namespace ulx::platform
