// The SetupAPI walk behind listSerialPorts on Windows: every present device that offers the
// COM-port interface or sits in the Ports class, with the values port_properties.cpp reads.
// The order matters: windows.h first, whose types the others use; the class and interface
// GUIDs come from libuuid; initguid.h last but one, so that devpkey.h defines the property key
// it declares.
// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>
#include <winioctl.h>
#include <initguid.h>
#include <devpkey.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "platform/port_list.h"
#include "platform/windows/port_properties.h"
#include "platform/windows/win_text.h"

namespace ulx::platform {
namespace {

using win::utf8;

// A string value that may be missing or stored with or without its final NUL.
std::wstring fromBuffer(const std::vector<BYTE>& buf, DWORD bytes) {
    std::wstring s(reinterpret_cast<const wchar_t*>(buf.data()), bytes / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return s;
}

std::vector<BYTE> registryProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property,
                                   DWORD* bytes) {
    *bytes = 0;
    SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, nullptr, 0, bytes);
    if (*bytes == 0) return {};
    std::vector<BYTE> buf(*bytes + 2 * sizeof(wchar_t), 0);
    if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, buf.data(),
                                           static_cast<DWORD>(buf.size()), bytes))
        *bytes = 0;
    return buf;
}

std::string textProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
    DWORD bytes = 0;
    const auto buf = registryProperty(set, info, property, &bytes);
    return utf8(fromBuffer(buf, bytes));
}

std::vector<std::string> multiTextProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
    DWORD bytes = 0;
    const auto buf = registryProperty(set, info, property, &bytes);
    std::vector<std::string> out;
    const std::wstring all(reinterpret_cast<const wchar_t*>(buf.data()), bytes / sizeof(wchar_t));
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find(L'\0', at);
        const size_t stop = end == std::wstring::npos ? all.size() : end;
        if (stop > at) out.push_back(utf8(all.substr(at, stop - at)));
        at = stop + 1;
    }
    return out;
}

std::string busReportedDescription(HDEVINFO set, SP_DEVINFO_DATA* info) {
    DEVPROPTYPE type = 0;
    DWORD bytes = 0;
    SetupDiGetDevicePropertyW(set, info, &DEVPKEY_Device_BusReportedDeviceDesc, &type, nullptr, 0,
                              &bytes, 0);
    if (bytes == 0) return "";
    std::vector<BYTE> buf(bytes + sizeof(wchar_t), 0);
    if (!SetupDiGetDevicePropertyW(set, info, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                   buf.data(), static_cast<DWORD>(buf.size()), &bytes, 0) ||
        type != DEVPROP_TYPE_STRING)
        return "";
    return utf8(fromBuffer(buf, bytes));
}

std::string instanceId(DEVINST devinst) {
    ULONG length = 0;
    if (CM_Get_Device_ID_Size(&length, devinst, 0) != CR_SUCCESS) return "";
    std::wstring id(length + 1, L'\0');
    if (CM_Get_Device_IDW(devinst, &id[0], length + 1, 0) != CR_SUCCESS) return "";
    id.resize(length);
    return utf8(id);
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA* info) {
    HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return "";
    wchar_t value[64] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return "";
    std::wstring s(value, bytes / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return utf8(s);
}

void collect(const GUID* guid, DWORD flags, std::vector<DevicePortProperties>* out) {
    HDEVINFO set = SetupDiGetClassDevsW(guid, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        DevicePortProperties d;
        d.port_name = portName(set, &info);
        if (d.port_name.empty()) continue;
        d.hardware_ids = multiTextProperty(set, &info, SPDRP_HARDWAREID);
        d.instance_id = instanceId(info.DevInst);
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, info.DevInst, 0) == CR_SUCCESS)
            d.parent_instance_id = instanceId(parent);
        d.bus_reported_description = busReportedDescription(set, &info);
        d.friendly_name = textProperty(set, &info, SPDRP_FRIENDLYNAME);
        d.device_description = textProperty(set, &info, SPDRP_DEVICEDESC);
        out->push_back(std::move(d));
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace ulx::platform

namespace ulx {

std::vector<PortRecord> listSerialPorts() {
    using namespace platform;
    std::vector<DevicePortProperties> devices;
    // Drivers that register the COM-port interface, and those that only install into the
    // Ports class (some USB serial drivers do); a device in both lists once.
    collect(&GUID_DEVINTERFACE_COMPORT, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, &devices);
    collect(&GUID_DEVCLASS_PORTS, DIGCF_PRESENT, &devices);
    return portsFromDevices(devices);
}

}  // namespace ulx
