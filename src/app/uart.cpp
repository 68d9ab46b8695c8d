// uart: moves the board's serial line to a new speed and proves it by reconnecting.
#include "app/board_link.h"
#include "app/flows.h"
#include "app/link.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

constexpr uint8_t kEzspVersion = 12;

std::unique_ptr<BoardLink> openLink(const Args& args, uint32_t baudrate) {
    return openBoardLink(
        {args.device, baudrate, args.debug, args.debug_format, args.debug_filename, args.key},
        linkKindFromName(args.link).value_or(LinkKind::Cpc));
}

}  // namespace

int uartFunc(const Args& args) {
    const auto speed = static_cast<uint32_t>(args.new_);
    {
        auto link = openLink(args, static_cast<uint32_t>(args.baudrate));
        if (!link) return kExitFailure;
        zigbee::ZigbeeClass zigbee(kEzspVersion, *link->zigbee());
        if (!zigbee.connect(kPlaceholderPortName)) {
            link->disconnect();
            return kExitFailure;
        }
        // The first answers after the NCP's start are not relied on.
        zigbee.getBoardInfo();
        zigbee.getBoardInfo();
        if (!zigbee.uart(speed)) {
            link->disconnect();
            output::failureLine("UART fail");
            output::flush();
            return kExitFailure;
        }
        // The new speed takes effect as the NCP starts again.
        zigbee.softReset();
        link->disconnect();
        finallizeStepStatus("Close port", "OK");
    }

    auto link = openLink(args, speed);
    if (!link) return kExitFailure;
    if (link->kind() == LinkKind::Ash) {
        // Over ASH the RSTACK at the new speed is half the proof; the EZSP version the rest.
        zigbee::ZigbeeClass zigbee(kEzspVersion, *link->zigbee());
        if (!zigbee.connect(kPlaceholderPortName)) {
            link->disconnect();
            return kExitFailure;
        }
    }
    finallizeStepStatus("Openning port", "OK");
    output::line("Uart ok");
    output::flush();
    link->disconnect();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
