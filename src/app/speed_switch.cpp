#include "app/speed_switch.h"

#include "app/link.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

constexpr uint8_t kEzspVersion = 12;

}  // namespace

BoardSpeedChange changeBoardSpeed(std::unique_ptr<BoardLink> link, uint32_t speed,
                                  const BoardReconnect& reconnect) {
    {
        zigbee::ZigbeeClass zigbee(kEzspVersion, *link->zigbee());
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
    if (proven->kind() == LinkKind::Ash) {
        // Over ASH the RSTACK at the new speed is half the proof; the EZSP version the rest.
        zigbee::ZigbeeClass zigbee(kEzspVersion, *proven->zigbee());
        if (!zigbee.connect(kPlaceholderPortName)) {
            proven->disconnect();
            return {SpeedChange::NotProven, nullptr};
        }
    }
    return {SpeedChange::Proven, std::move(proven)};
}

SpeedChangeResult changeBoardSpeed(std::unique_ptr<cpc::CpcClass> link, uint32_t speed,
                                   const Reconnect& reconnect) {
    auto changed = changeBoardSpeed(cpcBoardLink(std::move(link)), speed,
                                    [&reconnect] { return cpcBoardLink(reconnect()); });
    return {changed.outcome, takeCpc(std::move(changed.link))};
}

}  // namespace ulx::app
