// One program per serial device: an advisory lock on the open device (flock, as serial tools
// commonly take) plus the terminal's exclusive mode where it has one, and, when a device is
// held, which program holds it. Used by the tool's local ports and by ulx_bridge.
#pragma once

#include <optional>
#include <string>

namespace ulx {

// A program that has the device open: its process id and name (the name as the system shows
// it, escaped for a terminal; empty when it cannot be read).
struct DeviceHolder {
    long pid = 0;
    std::string program;
};

// What lockDevice found.
struct DeviceLock {
    bool held = false;                   // another open of the device holds the lock
    std::optional<DeviceHolder> holder;  // who, when it could be found
};

// Takes the lock on an open device without waiting and, on a terminal that is not a
// pseudo-terminal, asks for exclusive mode (further opens fail, except for the superuser). A
// device held by another open reports held (and the holder); a file system without such locks
// is taken as not held. The lock goes with the descriptor: closing it, or the end of the
// process however it ends, releases it.
DeviceLock lockDevice(int fd);

// Leaves exclusive mode before the descriptor is closed: a terminal that another descriptor
// keeps open would otherwise stay exclusive after this one is gone.
void releaseDevice(int fd);

// The program, other than this one, that has the device behind fd (or at path) open, preferring
// one that holds a lock on it. Found by looking through the open descriptors of the processes
// this user may see; empty when none is found.
std::optional<DeviceHolder> findDeviceHolder(int fd);
std::optional<DeviceHolder> findDeviceHolder(const std::string& path);

// "the device is in use by another program (pid 1234, zigbee2mqtt)", or without the part in
// parentheses when the holder is not known.
std::string inUseText(const std::optional<DeviceHolder>& holder);
// "pid 1234 (zigbee2mqtt)", "pid 1234", or empty.
std::string holderText(const std::optional<DeviceHolder>& holder);

// "permission denied", with " (the user is not in group dialout)" when the device's group
// grants access and the user is not in it.
std::string permissionDeniedText(const std::string& path);

}  // namespace ulx
