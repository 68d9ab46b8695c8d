// info on a board without CPC: "Openning port", the section of the one co-processor the link
// reaches (the ZIGBEE section over ASH, the OPEN TRED section over HDLC-lite) as over CPC,
// "Close port". --json gives the same object with the link named and no CPC fields.
#include "app/board_link.h"
#include "app/flows.h"
#include "app/info_sections.h"
#include "console/output.h"
#include "console/standard_output.h"
#include "console/ulx_aux.h"

namespace ulx::app {

int infoDirectFunc(const Args& args) {
    const bool as_object = args.json || output::events();
    if (args.json && !output::events()) cli_Enable(false);
    auto link = openBoardLink(args);
    if (!link) return kExitFailure;

    std::optional<ZigbeeSection> zigbee_section;
    std::optional<OpenThreadSection> open_thread_section;
    if (auto* transport = link->zigbee()) zigbee_section = readZigbeeSection(*transport);
    if (auto* transport = link->openThread()) open_thread_section = readOpenThreadSection(*transport);
    if (as_object) {
        link->disconnect();
        LinkReport report;
        report.protocol = linkName(link->kind());
        output::report(infoJson(report, "", zigbee_section, open_thread_section));
        finallizeStepStatus("Close port", "OK");
        return 0;
    }
    if (zigbee_section) printZigbeeSection(*zigbee_section);
    if (open_thread_section) printOpenThreadSection(*open_thread_section);
    output::flush();
    link->disconnect();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
