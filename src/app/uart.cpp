// uart: moves the board's serial line to a new speed and proves it by reconnecting.
#include "app/board_link.h"
#include "app/flows.h"
#include "app/link.h"
#include "app/speed_switch.h"
#include "console/output.h"
#include "console/ulx_aux.h"

namespace ulx::app {
namespace {

// The speed is a parameter because one run needs two sets of options, args.baudrate for the first
// link and the new speed for the second, with everything else equal.
LinkOptions linkOptions(const Args& args, uint32_t baudrate) {
    return {args.device, baudrate, args.debug, args.debug_format, args.debug_filename, args.key};
}

}  // namespace

int uartFunc(const Args& args) {
    const auto speed = static_cast<uint32_t>(args.new_);
    // An unrecognised link name falls back to Cpc and is not an error.
    const LinkKind kind = linkKindFromName(args.link).value_or(LinkKind::Cpc);
    auto link = openBoardLink(linkOptions(args, static_cast<uint32_t>(args.baudrate)), kind);
    if (!link) return kExitFailure;
    // The lambda reopens the board at the new speed with the same link kind, so the second
    // connection goes through the same bring-up as the first.
    auto changed = changeBoardSpeed(std::move(link), speed, [&] {
        finallizeStepStatus("Close port", "OK");
        return openBoardLink(linkOptions(args, speed), kind);
    });
    switch (changed.outcome) {
        case SpeedChange::NoNcp:
            // The result must carry a link for NoNcp, Refused and Proven, which dereference it;
            // NotProven returns without touching it.
            changed.link->disconnect();
            return kExitFailure;
        case SpeedChange::Refused:
            changed.link->disconnect();
            output::failureLine("UART fail");
            output::flush();
            return kExitFailure;
        case SpeedChange::NotProven:
            return kExitFailure;
        case SpeedChange::Proven:
            break;
    }
    finallizeStepStatus("Openning port", "OK");
    output::line("Uart ok");
    output::flush();
    changed.link->disconnect();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
