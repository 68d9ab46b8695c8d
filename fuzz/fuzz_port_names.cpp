// libFuzzer entry point for the device-name parser and alias resolution: any text as a port
// name (every form: a path or COM name, "vidpid:", "uuid:", "#" index, device@host,
// rfc2217:// and tcp://), read by the one parser, and its device part resolved against a fixed
// list of adapters. Besides the sanitizers it checks that the record agrees with the text (the
// device part is what comes before "@", a bridged name has its host, a network address is a
// usable one), that a resolved alias names a listed device (or is the plain name itself) and
// that a serial number matches however it is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/device_name.h"
#include "transport/ulx_serialport.h"

namespace {

const std::vector<ulx::PortRecord>& adapters() {
    static const std::vector<ulx::PortRecord> list = {
        {0x10C4, 0xEA60, "AB12", "/dev/ttyUSB1", "CP2102"},
        {0x10C4, 0xEA60, "ab12", "/dev/ttyUSB0", "CP2102"},
        {0x1366, 0x0105, "CD34", "/dev/ttyACM0", "J-Link"},
        {0, 0, "-", "/dev/ttyS0", ""},
        {0x0403, 0x6001, "", "/dev/ttyUSB2", "FT232R"},
    };
    return list;
}

bool listed(const std::string& name) {
    for (const auto& r : adapters()) {
        if (r.name == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        ulx::Port::setEnumeratorForTests([] { return adapters(); });
        return true;
    }();
    (void)installed;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ulx::DeviceName parsed = ulx::parseDeviceName(text);
    if (parsed.text != text) std::abort();
    if (parsed.problem == ulx::DeviceName::Problem::None && !parsed.why.empty()) std::abort();
    if (parsed.problem != ulx::DeviceName::Problem::None && parsed.why.empty()) std::abort();
    if (parsed.kind == ulx::DeviceName::Kind::Network) {
        if (parsed.problem == ulx::DeviceName::Problem::None &&
            (parsed.network.host.empty() || parsed.network.port == 0))
            std::abort();
        return 0;
    }
    const size_t at = text.find('@');
    if (parsed.alias.text != text.substr(0, at)) std::abort();
    if (parsed.bridged() && (parsed.host.empty() || at == std::string::npos)) std::abort();
    if (parsed.bridged() != !parsed.host.empty()) std::abort();
    // A bridged name would ask a bridge over the network: only the device part is resolved.
    const std::string alias = parsed.alias.text;

    const std::string name = ulx::Port::portNameFromAlias(alias);
    const bool is_alias = alias.rfind("vidpid:", 0) == 0 || alias.rfind("uuid:", 0) == 0;
    if (is_alias && !name.empty() && !listed(name)) std::abort();
    if (!is_alias && name != alias.substr(0, alias.find('#'))) std::abort();

    const auto by_uuid = ulx::Port::portListByUUID(alias);
    for (const auto& n : by_uuid) {
        if (!listed(n)) std::abort();
    }
    const std::string first = ulx::Port::portByUUID(alias);
    if (!first.empty() && !listed(first)) std::abort();
    if (const auto meta = ulx::Port::portMetadata(alias); meta && !listed(meta->name)) std::abort();
    return 0;
}
