// Device nodes by identity: which node a path leads to now, so that a name checked at one time
// can be known later to lead to the same device (not one that went and came back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ulx::platform {

struct DeviceNode {
    bool character = false;  // a character device (a terminal, a serial adapter)
    uint64_t dev = 0, ino = 0, rdev = 0;
    int64_t ctime_s = 0;
    int64_t ctime_ns = 0;
    // The same character device node, unchanged since.
    bool sameCharacterDevice(const DeviceNode& other) const {
        return character && other.character && dev == other.dev && ino == other.ino &&
               rdev == other.rdev && ctime_s == other.ctime_s && ctime_ns == other.ctime_ns;
    }
};

// The node at the path itself (a link is not followed); nothing, with the system's words in
// why, when there is none.
std::optional<DeviceNode> nodeAt(const std::string& path, std::string& why);
// The node an open descriptor is.
std::optional<DeviceNode> nodeOf(int fd);

// Opens a resolved device path read-write without following a link, as a terminal of no one,
// without waiting; -1 with the system's words in why.
int openDeviceNode(const std::string& path, std::string& why);

}  // namespace ulx::platform
