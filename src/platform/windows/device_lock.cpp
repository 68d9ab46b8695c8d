// On Windows a serial device is opened for one program at a time by the system itself (share
// mode 0, which serial_line.cpp asks for): there is no lock to take and no cheap way to learn who
// holds a device that is in use.
#include "platform/device_lock.h"

namespace ulx {

DeviceLock lockDevice(int) { return {}; }

void releaseDevice(int) {}

std::optional<DeviceHolder> findDeviceHolder(int) { return std::nullopt; }

std::optional<DeviceHolder> findDeviceHolder(const std::string&) { return std::nullopt; }

// Windows grants a COM port to any user; a refusal is the device's own.
std::string permissionDeniedText(const std::string&) { return "permission denied"; }

}  // namespace ulx
