// Port's lookups: the lists of ports (this machine's or a bridge's) and the aliases resolved
// against them.
#include "transport/port_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "console/logging.h"
#include "platform/port_list.h"
#include "transport/ulx_serialport.h"
#include "transport/ws_bridge.h"

namespace ulx {
namespace {

// Guards g_enumerator, which localPorts() reads and setEnumeratorForTests() replaces, possibly
// from different threads.
std::mutex g_enum_mutex;
Port::Enumerator g_enumerator;

std::vector<PortRecord> localPorts() {
    Port::Enumerator e;
    {
        std::lock_guard<std::mutex> lock(g_enum_mutex);
        // The function is copied under the lock and called after it is released. A slow
        // enumeration then blocks nobody, and an enumerator that itself calls
        // setEnumeratorForTests() does not deadlock on this non-recursive mutex.
        e = g_enumerator;
    }
    return e ? e() : listSerialPorts();
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A bridge's port records (nothing when it does not give them; refused says why when it
// refused or answered something unusable); entries without a device name are skipped.
std::optional<std::vector<PortRecord>> bridgePorts(const std::string& host, std::string& refused) {
    const BridgeHostInfo answer = WsBridge::queryHostInfo(host);
    refused = answer.refused;
    if (!answer.info) return std::nullopt;
    std::vector<PortRecord> out;
    const auto& info = *answer.info;
    // An answer that is not an array counts as an empty list, while nullopt is kept for a bridge
    // that gave no information at all.
    if (!info.is_array()) return out;
    // Anything but a non-negative integer (a negative number, a fraction, a string) becomes 0
    // instead of throwing.
    const auto number = [](const nlohmann::json& v) -> uint32_t {
        if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
        if (v.is_number_integer() && v.get<int64_t>() >= 0)
            return static_cast<uint32_t>(v.get<int64_t>());
        return 0;
    };
    for (const auto& item : info) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        PortRecord r;
        r.name = item["name"].get<std::string>();
        if (item.contains("vid")) r.vid = number(item["vid"]);
        if (item.contains("pid")) r.pid = number(item["pid"]);
        // A string is kept as sent, and a number becomes lower-case hex without a prefix, so 255
        // gives "ff". The JSON library also counts unsigned values as integers, so the last test
        // excludes them and handles only signed ones.
        if (item.contains("uuid")) {
            const auto& u = item["uuid"];
            if (u.is_string()) r.uuid = u.get<std::string>();
            if (u.is_number_unsigned()) r.uuid = fmt::format("{:x}", u.get<uint64_t>());
            if (u.is_number_integer() && !u.is_number_unsigned() && u.get<int64_t>() >= 0)
                r.uuid = fmt::format("{:x}", u.get<int64_t>());
        }
        if (item.contains("description") && item["description"].is_string())
            r.description = item["description"].get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::string resolveAlias(const DeviceAlias& alias, const std::string& host) {
    using Kind = DeviceAlias::Kind;
    // A path or COM name is taken as it stands: no list is asked, so the result does not prove
    // that the device is attached.
    if (alias.kind == Kind::Path || alias.kind == Kind::Com) return alias.device;
    if (!alias.problem.empty()) return "";
    std::vector<std::string> names;
    if (alias.kind == Kind::VidPid) {
        for (const auto& r : Port::portList(host, alias.vidpid)) names.push_back(r.name);
        // Sorting makes the index independent of the order of enumeration. The order is by text,
        // so "ttyUSB10" comes before "ttyUSB2" and index 0 picks the former.
        std::sort(names.begin(), names.end());
    } else {
        names = Port::portListByUUID(lower(alias.serial), host);
    }
    return alias.index < names.size() ? names[alias.index] : "";
}

std::vector<PortRecord> Port::portList(const std::string& host, std::optional<uint64_t> vidpid) {
    // A bridge's list comes from the bridge (empty when it does not answer).
    std::string refused;
    // The bridge's reason for refusing is dropped here; a caller that needs it uses
    // bridgePortList().
    std::vector<PortRecord> all =
        host.empty() ? localPorts()
                     : bridgePorts(host, refused).value_or(std::vector<PortRecord>{});
    if (!vidpid) return all;
    std::vector<PortRecord> out;
    for (auto& r : all) {
        // The key packs vid above the low 16 bits: vid 0x0403 and pid 0x6001 give 0x04036001.
        // Widening before the multiplication keeps a large vid from wrapping in 32 bits.
        if (static_cast<uint64_t>(r.vid) * 65536 + r.pid == *vidpid) out.push_back(r);
    }
    return out;
}

std::optional<std::vector<PortRecord>> Port::bridgePortList(const std::string& host,
                                                            std::string& refused) {
    return bridgePorts(host, refused);
}

std::vector<std::string> Port::portListByUUID(const std::string& uuid, const std::string& host) {
    std::string want = uuid;
    // The prefix goes and both sides are compared in lower case, so "0xAB12" finds a record whose
    // uuid is "ab12".
    if (want.rfind("0x", 0) == 0 || want.rfind("0X", 0) == 0) want = want.substr(2);
    want = lower(want);
    std::vector<std::string> names;
    for (const auto& r : portList(host)) {
        // Records without a uuid are skipped, otherwise an empty search text would match each of
        // them.
        if (!r.uuid.empty() && lower(r.uuid) == want) names.push_back(r.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Port::portNameFromAlias(const std::string& alias, const std::string& host) {
    return resolveAlias(parseDeviceAlias(alias), host);
}

std::string Port::portByUUID(const std::string& uuid, const std::string& host) {
    std::string key = uuid;
    if (key.rfind("0x", 0) != 0) key = "0x" + key;
    const auto names = portListByUUID(key, host);
    // When several ports share the uuid, the first by name is returned.
    return names.empty() ? "" : names.front();
}

std::optional<PortRecord> Port::portMetadata(const std::string& port_name) {
    if (port_name.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    try {
        const DeviceName name = parseDeviceName(port_name);
        // A network server's device is in no list.
        if (name.kind == DeviceName::Kind::Network) return std::nullopt;
        const std::string device = resolveAlias(name.alias, name.host);
        // For an alias looked up in the list, this is a second enumeration. A device unplugged
        // since resolveAlias() ran is simply not found, and the result is nullopt.
        for (const auto& r : portList(name.host)) {
            if (r.name == device) return r;
        }
    } catch (const std::exception& e) {
        log::error("Port.portMetadata exception for port:%s Trace:%s", port_name, e.what());
    }
    return std::nullopt;
}

void Port::setEnumeratorForTests(Enumerator enumerator) {
    // A localPorts() call that has already taken its copy finishes with the old enumerator; later
    // calls see the new one.
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    g_enumerator = std::move(enumerator);
}

}  // namespace ulx
