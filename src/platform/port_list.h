// The serial ports this machine has: each device's name and, for a USB adapter, its ids, serial
// number and description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulx {

struct PortRecord {
    uint32_t vid = 0;  // USB vendor id, 0 without USB information
    uint32_t pid = 0;  // USB product id, 0 without USB information
    // USB serial number; empty when the adapter has none, "-" for a device without USB
    // information
    std::string uuid;
    std::string name;  // what opens it: a device path, or COMn on Windows
    std::string description;  // the adapter's product text; empty without USB information
};

// The system's list, in its own order (on Windows sorted by port number); empty when it cannot
// be read.
std::vector<PortRecord> listSerialPorts();

namespace platform {
// The Windows listing's name for the record (its SetupAPI code and tests use it).
using ListedPort = PortRecord;
}  // namespace platform

}  // namespace ulx
