#include "app/speed_switch.h"

#include "app/link.h"
#include "cpc/adapters.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

constexpr uint8_t kEzspVersion = 12;

}  // namespace

SpeedChangeResult changeBoardSpeed(std::unique_ptr<cpc::CpcClass> link, uint32_t speed,
                                   const Reconnect& reconnect) {
    {
        cpc::ZigbeeCpcClass transport(*link);
        zigbee::ZigbeeClass zigbee(kEzspVersion, transport);
        if (!zigbee.connect(kPlaceholderPortName)) return {SpeedChange::NoNcp, std::move(link)};
        // The first answers after the NCP's start are not relied on.
        zigbee.getBoardInfo();
        zigbee.getBoardInfo();
        if (!zigbee.uart(speed)) return {SpeedChange::Refused, std::move(link)};
        // The new speed takes effect as the NCP starts again.
        zigbee.softReset();
    }
    link->disconnect();
    link.reset();
    auto proven = reconnect();
    if (!proven) return {SpeedChange::NotProven, nullptr};
    return {SpeedChange::Proven, std::move(proven)};
}

}  // namespace ulx::app
