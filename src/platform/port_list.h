// The serial ports this machine has: each device's name and, for a USB adapter, its ids, serial
// number and description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulx {

struct PortRecord {
    uint32_t vid = 0;
    uint32_t pid = 0;
    std::string uuid;  // USB serial number; "-" for a device without USB information
    std::string name;  // device path used to open it
    std::string description;
};

// The system's list, in its own order; empty when it cannot be read.
std::vector<PortRecord> listSerialPorts();

}  // namespace ulx
