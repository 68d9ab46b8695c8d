// probe on a device where no CPC board answered: an EZSP NCP over ASH (RST, RSTACK, the EZSP
// version), then a Spinel RCP over HDLC-lite (the Spinel protocol version), at each speed.
#include "app/probe_direct.h"

#include "base/bytes.h"
#include "direct/transports.h"
#include "open_thread/spinel.h"
#include "open_thread/status.h"
#include "transport/ulx_serialport.h"
#include "zigbee/status.h"

namespace ulx::app {
namespace {

// A restarting NCP answers its RST within a few tens of milliseconds; an RCP its query at once.
constexpr double kAshWindow = 0.3;
constexpr double kSpinelWindow = 0.2;
// The legacy EZSP version command: an NCP answers it with its own version when it does not
// take the one asked for, so any version shows what it speaks.
constexpr uint8_t kAskedEzspVersion = 13;

std::optional<DirectProbe> askAsh(const std::string& device, uint32_t speed) {
    direct::AshLink link;
    if (!link.connect(device, speed)) return std::nullopt;
    std::optional<DirectProbe> found;
    if (link.reset(kAshWindow)) {
        found = DirectProbe{};
        found->kind = LinkKind::Ash;
        direct::ZigbeeAshClass transport(link);
        if (transport.write(Bytes{0x00, 0x00, 0x00, kAskedEzspVersion})) {
            const auto r = transport.response();
            if (r.status == zigbee::EMBER_SUCCESS && r.data && r.data->size() >= 7) {
                const Bytes& d = *r.data;
                found->ezsp_protocol = d[3];
                found->stack_type = d[4];
                found->stack_version = static_cast<uint16_t>(d[5] | (d[6] << 8));
            }
        }
    }
    link.disconnect(0);
    return found;
}

std::optional<DirectProbe> askHdlc(const std::string& device, uint32_t speed) {
    direct::HdlcLink link;
    if (!link.connect(device, speed)) return std::nullopt;
    direct::OpenTredHdlcClass transport(link);
    transport.setTimeout(kSpinelWindow);
    open_thread::SpinelProtocolInterface spinel(transport);
    const auto r = spinel.getProp(open_thread::SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2);
    link.disconnect(0);
    if (r.status != open_thread::STATUS_SUCCESS || !r.payload) return std::nullopt;
    DirectProbe found;
    found.kind = LinkKind::Hdlc;
    found.spinel_version = std::to_string((*r.payload)[0]) + "." + std::to_string((*r.payload)[1]);
    return found;
}

}  // namespace

Bytes directAskBytes() {
    // The NCP-version query (81 02 02, FCS 5E 80) holds no 0x01: a board in the Serial API
    // stage would take that for the start of a frame and wait for its rest.
    const Bytes query{open_thread::SpinelProtocolInterface::HEADER_DEFAULT,
                      static_cast<uint8_t>(open_thread::SpinelProtocolInterface::CMD_PROP_VALUE_GET),
                      static_cast<uint8_t>(open_thread::SpinelProtocolInterface::PROP_NCP_VERSION)};
    Bytes out = direct::hdlc::encodeFrame({query.data(), query.size()});
    const Bytes rst = direct::ash::encodeRst();
    out.insert(out.end(), rst.begin(), rst.end());
    return out;
}

std::optional<LinkKind> directAnswer(const Bytes& rx) {
    direct::ash::Reader ash;
    direct::hdlc::Reader hdlc;
    for (uint8_t b : rx) {
        if (ash.feed(b) == direct::ash::Reader::Event::Frame &&
            ash.frame().kind == direct::ash::FrameKind::RstAck)
            return LinkKind::Ash;
        // A Spinel frame's header has its flag bit set.
        if (hdlc.feed(b) == direct::hdlc::Reader::Event::Frame && !hdlc.frame().empty() &&
            (hdlc.frame()[0] & 0x80) != 0)
            return LinkKind::Hdlc;
    }
    return std::nullopt;
}

std::optional<DirectProbe> probeDirect(const std::string& device, const std::vector<uint32_t>& speeds,
                                       LinkKind kind) {
    try {
        for (const uint32_t speed : speeds) {
            auto found = kind == LinkKind::Ash ? askAsh(device, speed) : askHdlc(device, speed);
            if (found) {
                found->baudrate = speed;
                return found;
            }
        }
    } catch (const ULXIOException&) {
        // The device went away under the probe (the port has logged it).
    }
    return std::nullopt;
}

}  // namespace ulx::app
