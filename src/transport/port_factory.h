// The one place that picks a port's transport: from the parsed device name, the backend that
// carries it. A new transport is a new backend file and one line here.
#pragma once

#include <memory>

#include "transport/device_name.h"
#include "transport/port_backend.h"

namespace ulx {

// The backend resolves the name (an alias against its machine's list) into port.device.
std::unique_ptr<PortBackend> makePortBackend(const DeviceName& name, PortState& port);

}  // namespace ulx
