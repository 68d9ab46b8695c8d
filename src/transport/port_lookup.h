// Name resolution: which device an alias designates, against this machine's list of ports or
// a bridge's. Port's static lookups (portList, portNameFromAlias, ...) are made of these.
#pragma once

#include <string>

#include "transport/device_name.h"

namespace ulx {

// The device name an alias resolves to on host (this machine when empty), or empty when it
// designates no attached device.
std::string resolveAlias(const DeviceAlias& alias, const std::string& host);

}  // namespace ulx
