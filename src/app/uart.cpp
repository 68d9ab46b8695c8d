// uart: moves the board's serial line to a new speed and proves it by reconnecting.
#include "app/flows.h"
#include "app/link.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "cpc/adapters.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

constexpr uint8_t kEzspVersion = 12;

LinkOptions linkOptions(const Args& args, uint32_t baudrate) {
    return {args.device, baudrate, args.debug, args.debug_format, args.debug_filename, args.key};
}

}  // namespace

int uartFunc(const Args& args) {
    const auto speed = static_cast<uint32_t>(args.new_);
    {
        auto link = connect_cpc(linkOptions(args, static_cast<uint32_t>(args.baudrate)));
        if (!link) return kExitFailure;
        cpc::ZigbeeCpcClass transport(*link);
        zigbee::ZigbeeClass zigbee(kEzspVersion, transport);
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

    auto link = connect_cpc(linkOptions(args, speed));
    if (!link) return kExitFailure;
    finallizeStepStatus("Openning port", "OK");
    output::line("Uart ok");
    output::flush();
    link->disconnect();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
