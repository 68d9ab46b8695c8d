// Turns what Windows records of a serial device (the values SetupAPI hands out, as UTF-8) into
// a port listing. Pure code: the SetupAPI walk that collects the values is in
// port_list_windows.cpp, and these functions are tested on values recorded from real devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/port_list.h"

namespace ulx::platform {

struct DevicePortProperties {
    std::string port_name;                  // the PortName value of the device's key: "COM3"
    std::vector<std::string> hardware_ids;  // SPDRP_HARDWAREID: "USB\VID_10C4&PID_EA60&REV_0100"
    std::string instance_id;                // "USB\VID_10C4&PID_EA60\0001A3F2"
    std::string parent_instance_id;         // the parent's: a composite device's serial is there
    std::string bus_reported_description;   // DEVPKEY_Device_BusReportedDeviceDesc (iProduct)
    std::string friendly_name;              // SPDRP_FRIENDLYNAME: "... Bridge (COM3)"
    std::string device_description;         // SPDRP_DEVICEDESC
};

// The listing of one device; nothing for a device that is not a COM port (a printer port in the
// Ports class, a missing PortName).
std::optional<ListedPort> portFromProperties(const DevicePortProperties& device);

// The listings of all devices: one per COM name (the interface walk and the class walk find
// the same device twice), sorted by port number.
std::vector<ListedPort> portsFromDevices(const std::vector<DevicePortProperties>& devices);

}  // namespace ulx::platform
