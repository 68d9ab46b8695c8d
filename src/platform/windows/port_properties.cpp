#include "platform/windows/port_properties.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace ulx::platform {
namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The number of "COMn" (any case); nothing for any other name.
std::optional<unsigned> comNumber(const std::string& name) {
    if (name.size() < 4 || name.size() > 7 || upper(name.substr(0, 3)) != "COM" || name[3] == '0')
        return std::nullopt;
    unsigned n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n;
}

// The bus a device id names before its first backslash: "USB", "FTDIBUS", "ACPI", "BTHENUM".
std::string bus(const std::string& id) { return upper(id.substr(0, id.find('\\'))); }
bool onUsb(const std::string& id) { return bus(id) == "USB" || bus(id) == "FTDIBUS"; }

// The four hexadecimal digits after a tag such as "VID_" that starts a field of the id.
std::optional<uint32_t> hexField(const std::string& id, const std::string& tag) {
    const std::string u = upper(id);
    for (size_t at = u.find(tag); at != std::string::npos; at = u.find(tag, at + 1)) {
        const size_t digits = at + tag.size();
        if (at == 0 || std::strchr("\\&+", u[at - 1]) == nullptr || digits + 4 > u.size()) continue;
        if (!std::all_of(u.begin() + digits, u.begin() + digits + 4, isHex)) continue;
        if (digits + 4 < u.size() && isHex(u[digits + 4])) continue;
        return static_cast<uint32_t>(std::stoul(u.substr(digits, 4), nullptr, 16));
    }
    return std::nullopt;
}

// The instance part of "BUS\DEVICE\INSTANCE". Windows makes one up ("6&2a3b4c5d&0&1") for a
// device without a serial number: a made-up part holds '&', a serial number never does.
std::string serialOfUsbId(const std::string& id) {
    const size_t slash = id.rfind('\\');
    if (slash == std::string::npos || id.find('\\') == slash) return "";
    const std::string part = id.substr(slash + 1);
    return part.find('&') == std::string::npos ? part : "";
}

// FTDI's driver puts the serial number into the device part, "VID_0403+PID_6001+A50285BIA",
// followed by the letter of the chip's channel (A for the first).
std::string serialOfFtdiId(const std::string& id) {
    const size_t first = id.find('\\');
    const size_t second = id.find('\\', first + 1);
    if (first == std::string::npos || second == std::string::npos) return "";
    const std::string device = id.substr(first + 1, second - first - 1);
    const size_t plus = device.find('+', device.find('+') + 1);
    if (device.find('+') == std::string::npos || plus == std::string::npos) return "";
    std::string serial = device.substr(plus + 1);
    if (serial.size() > 1 && std::isalpha(static_cast<unsigned char>(serial.back())))
        serial.pop_back();
    return serial;
}

std::string serialNumber(const DevicePortProperties& d) {
    if (bus(d.instance_id) == "FTDIBUS") return serialOfFtdiId(d.instance_id);
    // One interface of a composite device ("&MI_00"): the serial number is its parent's.
    if (upper(d.instance_id).find("&MI_") != std::string::npos)
        return bus(d.parent_instance_id) == "USB" ? serialOfUsbId(d.parent_instance_id) : "";
    return serialOfUsbId(d.instance_id);
}

// "Silicon Labs CP210x USB to UART Bridge (COM3)" without " (COM3)".
std::string withoutPortName(const std::string& text, const std::string& port) {
    const std::string suffix = " (" + port + ")";
    if (text.size() > suffix.size() &&
        upper(text.substr(text.size() - suffix.size())) == upper(suffix))
        return text.substr(0, text.size() - suffix.size());
    return text;
}

}  // namespace

std::optional<ListedPort> portFromProperties(const DevicePortProperties& d) {
    const auto number = comNumber(d.port_name);
    if (!number) return std::nullopt;
    ListedPort port;
    port.name = "COM" + std::to_string(*number);

    std::vector<std::string> ids{d.instance_id};
    ids.insert(ids.end(), d.hardware_ids.begin(), d.hardware_ids.end());
    ids.push_back(d.parent_instance_id);
    for (const auto& id : ids) {
        if (!onUsb(id)) continue;
        const auto vid = hexField(id, "VID_");
        const auto pid = hexField(id, "PID_");
        if (vid && pid) {
            port.vid = *vid;
            port.pid = *pid;
            break;
        }
    }
    if (port.vid == 0 && port.pid == 0) {
        port.uuid = "-";
        return port;
    }
    port.uuid = serialNumber(d);
    port.description = !d.bus_reported_description.empty() ? d.bus_reported_description
                       : !d.friendly_name.empty() ? withoutPortName(d.friendly_name, port.name)
                                                  : d.device_description;
    return port;
}

std::vector<ListedPort> portsFromDevices(const std::vector<DevicePortProperties>& devices) {
    std::map<unsigned, ListedPort> by_number;
    for (const auto& d : devices) {
        if (auto port = portFromProperties(d))
            by_number.emplace(*comNumber(port->name), std::move(*port));
    }
    std::vector<ListedPort> out;
    for (auto& entry : by_number) out.push_back(std::move(entry.second));
    return out;
}

}  // namespace ulx::platform
