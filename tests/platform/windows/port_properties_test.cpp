// The port listing made of device properties as Windows recorded them for real adapters.
#include "platform/windows/port_properties.h"

#include <gtest/gtest.h>

namespace ulx::platform {
namespace {

// The fields of the listing in the order the cases give them.
struct Listing {
    std::string name;
    // Zero in both ids goes with "-" in uuid and means the port has no USB information.
    uint32_t vid = 0;
    uint32_t pid = 0;
    // Two kinds of absence are kept apart: "-" for a port without USB information, and an empty
    // string for a USB adapter that has no serial number.
    std::string uuid;
    // Filled for USB ports only; the mainboard and Bluetooth cases expect it empty although
    // Windows has a friendly name for them.
    std::string description;
};

struct Case {
    // Printed with each failed expectation, because the generated test names carry only an index.
    const char* what;
    DevicePortProperties device;
    // When false, no port may come back and want is left empty and unread.
    bool listed;
    Listing want;
};

// The serial number is the last part of the instance id, as in 0001A3F2. A part with ampersands,
// such as 5&2E2A3B1C&0&2, is not one. For an interface (MI_00) the parent's last part is taken
// instead, giving 000440112138. For FTDI it is the text after the second plus sign less its last
// letter: A50285BIA becomes A50285BI. The description is the device's product text if there is
// one, otherwise the friendly name without its port: "Arduino Uno (com5)" gives "Arduino Uno". The
// port name is put in upper case, but the serial number keeps its case.
const Case cases[] = {
    {"CP210x with the product text the device reports",
     {"COM3",
      {"USB\\VID_10C4&PID_EA60&REV_0100", "USB\\VID_10C4&PID_EA60"},
      "USB\\VID_10C4&PID_EA60\\0001A3F2",
      "USB\\ROOT_HUB30\\4&1B2C3D4E&0&0",
      "CP2102 USB to UART Bridge Controller",
      "Silicon Labs CP210x USB to UART Bridge (COM3)",
      "Silicon Labs CP210x USB to UART Bridge"},
     true,
     {"COM3", 0x10C4, 0xEA60, "0001A3F2", "CP2102 USB to UART Bridge Controller"}},
    {"CP210x on an older system: the friendly name without its port",
     {"COM3",
      {"USB\\VID_10C4&PID_EA60&REV_0100", "USB\\VID_10C4&PID_EA60"},
      "USB\\VID_10C4&PID_EA60\\0001A3F2",
      "",
      "",
      "Silicon Labs CP210x USB to UART Bridge (COM3)",
      "Silicon Labs CP210x USB to UART Bridge"},
     true,
     {"COM3", 0x10C4, 0xEA60, "0001A3F2", "Silicon Labs CP210x USB to UART Bridge"}},
    {"FTDI: the serial number in the device part, less the channel letter",
     {"COM7",
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001"},
      "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
      "USB\\VID_0403&PID_6001\\A50285BI",
      "",
      "USB Serial Port (COM7)",
      "USB Serial Port"},
     true,
     {"COM7", 0x0403, 0x6001, "A50285BI", "USB Serial Port"}},
    {"one interface of a composite device: the parent's serial number",
     {"COM12",
      {"USB\\VID_1366&PID_0105&REV_0100&MI_00", "USB\\VID_1366&PID_0105&MI_00"},
      "USB\\VID_1366&PID_0105&MI_00\\7&1D7E7EF1&0&0000",
      "USB\\VID_1366&PID_0105\\000440112138",
      "J-Link",
      "JLink CDC UART Port (COM12)",
      "JLink CDC UART Port"},
     true,
     {"COM12", 0x1366, 0x0105, "000440112138", "J-Link"}},
    {"an adapter without a serial number: Windows' made-up instance part is not one",
     {"COM4",
      {"USB\\VID_1A86&PID_7523&REV_0264", "USB\\VID_1A86&PID_7523"},
      "USB\\VID_1A86&PID_7523\\5&2E2A3B1C&0&2",
      "USB\\ROOT_HUB30\\4&1B2C3D4E&0&0",
      "",
      "USB-SERIAL CH340 (COM4)",
      "USB-SERIAL CH340"},
     true,
     {"COM4", 0x1A86, 0x7523, "", "USB-SERIAL CH340"}},
    {"a port on the mainboard has no USB information",
     {"COM1",
      {"ACPI\\VEN_PNP&DEV_0501", "ACPI\\PNP0501", "*PNP0501"},
      "ACPI\\PNP0501\\0",
      "ACPI\\PNP0A08\\0",
      "",
      "Communications Port (COM1)",
      "Communications Port"},
     true,
     {"COM1", 0, 0, "-", ""}},
    {"a Bluetooth port's VID is not a USB one",
     {"COM9",
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&223B"},
      "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&223B\\7&2A3B&0&1",
      "BTHENUM\\DEV_001A7DDA7113\\7&2A3B&0&BLUETOOTHDEVICE_001A7DDA7113",
      "",
      "Standard Serial over Bluetooth link (COM9)",
      "Standard Serial over Bluetooth link"},
     true,
     {"COM9", 0, 0, "-", ""}},
    {"lower-case ids and port name",
     {"com5",
      {"usb\\vid_2341&pid_0043"},
      "usb\\vid_2341&pid_0043\\85736323838351f0e1a1",
      "",
      "",
      "Arduino Uno (com5)",
      ""},
     true,
     {"COM5", 0x2341, 0x0043, "85736323838351f0e1a1", "Arduino Uno"}},
    {"three hex digits are no id: no USB information",
     {"COM6", {"USB\\VID_10C&PID_EA60"}, "USB\\VID_10C&PID_EA60\\X1", "", "", "Odd (COM6)", ""},
     true,
     {"COM6", 0, 0, "-", ""}},
    {"a printer port in the Ports class is not listed",
     {"LPT1", {"ACPI\\PNP0400"}, "ACPI\\PNP0400\\0", "", "", "Printer Port (LPT1)", ""},
     false,
     {}},
    {"a device without PortName is not listed",
     {"", {"USB\\VID_10C4&PID_EA60"}, "USB\\VID_10C4&PID_EA60\\1", "", "", "", ""},
     false,
     {}},
    {"COM0 is no port name",
     {"COM0", {"USB\\VID_10C4&PID_EA60"}, "USB\\VID_10C4&PID_EA60\\1", "", "", "", ""},
     false,
     {}},
    {"a port name with a leading zero is not one Windows makes",
     {"COM03", {"USB\\VID_10C4&PID_EA60"}, "USB\\VID_10C4&PID_EA60\\1", "", "", "", ""},
     false,
     {}},
};

class PortFromProperties : public ::testing::TestWithParam<Case> {};

TEST_P(PortFromProperties, ListsWhatWindowsRecorded) {
    const Case& c = GetParam();
    const auto port = portFromProperties(c.device);
    // Stops the test on a mismatch, so past this line a missing port is the expected result and
    // the fields can be read without a further check.
    ASSERT_EQ(port.has_value(), c.listed) << c.what;
    if (!port) return;
    EXPECT_EQ(port->name, c.want.name) << c.what;
    EXPECT_EQ(port->vid, c.want.vid) << c.what;
    EXPECT_EQ(port->pid, c.want.pid) << c.what;
    EXPECT_EQ(port->uuid, c.want.uuid) << c.what;
    EXPECT_EQ(port->description, c.want.description) << c.what;
}

// Each row becomes a test of its own, numbered from 0 in table order. Without this line the TEST_P
// body would have no values to run with.
INSTANTIATE_TEST_SUITE_P(Recorded, PortFromProperties, ::testing::ValuesIn(cases));

TEST(PortsFromDevices, OneRecordPerPortSortedByNumber) {
    // Already in upper case and with a plain serial part, so the expected uuid is simply the B at
    // the end of the instance id.
    DevicePortProperties com10{
        "COM10", {"USB\\VID_10C4&PID_EA60"}, "USB\\VID_10C4&PID_EA60\\B", "", "", "", ""};
    DevicePortProperties com2 = com10;
    // As text COM10 sorts before COM2, so only a comparison by number puts this port first.
    com2.port_name = "COM2";
    // A serial number of its own shows that each record keeps its fields together when the ports
    // are sorted.
    com2.instance_id = "USB\\VID_10C4&PID_EA60\\A";
    // The printer port has to be dropped here too, not only when a single device is looked at.
    DevicePortProperties lpt{"LPT1", {}, "ACPI\\PNP0400\\0", "", "", "", ""};
    // The interface walk and the class walk both find COM10.
    const auto ports = portsFromDevices({com10, lpt, com2, com10});
    // Of four devices the printer port goes and the two COM10 entries become one, which leaves
    // two. The check must stop the test on failure because the lines below index the result.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, "COM2");
    EXPECT_EQ(ports[0].uuid, "A");
    EXPECT_EQ(ports[1].name, "COM10");
    EXPECT_EQ(ports[1].uuid, "B");
}

}  // namespace
}  // namespace ulx::platform
