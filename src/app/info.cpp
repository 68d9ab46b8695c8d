// info: what the board reports about itself, as the text report or as one JSON object.
#include <algorithm>

#include "app/flows.h"
#include "app/info_sections.h"
#include "app/link.h"
#include "base/crypto.h"
#include "console/output.h"
#include "console/standard_output.h"
#include "console/ulx_aux.h"

namespace ulx::app {
namespace {

// Runs the info command: infoFunc opens the link with connect_cpc, reads the link report, and lets
// the endpoint list decide whether the Zigbee and OpenThread sections are read. The records then
// go one of two ways, into a single JSON object or into tab-laid text. The object form reads
// everything and disconnects before it writes, while the text form prints each section as soon as
// it is read. Both need the open link until their last read.
void line(const char* format, const std::string& value) {
    output::textf(format, value.c_str());
    output::textf("\n");
}

// Passes the text as an argument, so a percent sign in it is printed and not read as a format.
void line(const char* text) { output::textf("%s\n", text); }

}  // namespace

// Each query stands alone: one that fails leaves its field empty and the rest are still asked.
LinkReport readLinkReport(cpc::CpcClass& link) {
    LinkReport report;
    report.protocol_version = link.systemGetProtocolVersion();
    report.cpc_version = link.systemGetCpcVersion();
    report.app_version = link.systemGetAppVersion();
    const auto caps = link.systemGetCapabilities();
    if (caps) report.security = caps->security;
    report.endpoints = link.systemGetEndpointOpen();
    return report;
}

bool hasEndpoint(const LinkReport& report, int endpoint) {
    // A list that could not be read counts as no endpoint, so infoFunc then skips both sections.
    if (!report.endpoints) return false;
    return std::find(report.endpoints->begin(), report.endpoints->end(), endpoint) !=
           report.endpoints->end();
}

void printLinkReport(const LinkReport& report) {
    if (const auto& v = report.protocol_version) line("\t\tVERSION PROTOCOL: \t%s", *v);
    if (const auto& v = report.cpc_version) line("\t\tVERSION CPC:         \t%s", *v);
    if (const auto& v = report.app_version) printTextLine("\t\tVERSION CPC APP:      \t", *v);
    // Prints a line for true only; false and unread capabilities look the same here, whereas the
    // JSON object keeps them apart.
    if (report.security.value_or(false)) line("\t\tSECURITY:         \tTRUE");

    line("\t\tENDPOINT:");
    // Ids without a name here are passed over: {0, 5, 9} prints SYSTEM and NCP ZIGBEE under the
    // heading.
    for (int ep : report.endpoints.value_or(std::vector<int>{})) {
        switch (ep) {
            case 0:
                line("\t\t\t\t\tSYSTEM");
                break;
            case 1:
                line("\t\t\t\t\tSECURITY");
                break;
            case 5:
                line("\t\t\t\t\tNCP ZIGBEE");
                break;
            case 12:
                line("\t\t\t\t\tRCP OPEN TRED");
                break;
            default:
                break;
        }
    }
    output::flush();
}

int infoFunc(const Args& args) {
    if (args.link != "cpc") return infoDirectFunc(args);
    // The report as one object: alone on standard output with --json (no status lines, and a
    // new binding key goes into the object instead of the key block), or as the report event
    // among the run's events.
    const bool as_object = args.json || output::events();
    if (args.json && !output::events()) cli_Enable(false);
    std::string new_key;
    LinkOptions options{args.device,         static_cast<uint32_t>(args.baudrate),
                        args.debug,          args.debug_format,
                        args.debug_filename, args.key};
    if (as_object) options.new_key = &new_key;
    auto link = connect_cpc(options);
    if (!link) return kExitFailure;
    if (output::events() && !new_key.empty()) output::bindingKey(new_key);

    LinkReport report = readLinkReport(*link);
    if (args.link_auto) report.protocol = "cpc";
    const bool zigbee = hasEndpoint(report, 5);
    const bool open_thread = hasEndpoint(report, 12);
    if (as_object) {
        std::optional<ZigbeeSection> zigbee_section;
        std::optional<OpenThreadSection> open_thread_section;
        if (zigbee) zigbee_section = readZigbeeSection(*link);
        if (open_thread) open_thread_section = readOpenThreadSection(*link);
        link->disconnect();
        output::report(infoJson(report, new_key, zigbee_section, open_thread_section));
        if (!new_key.empty()) noteNewBindingKeyPrinted();
        crypto::cleanse(new_key);
        // Written with console output off (--json): an event of the events form only.
        finallizeStepStatus("Close port", "OK");
        return 0;
    }

    printLinkReport(report);
    if (zigbee) {
        if (const auto section = readZigbeeSection(*link)) printZigbeeSection(*section);
    }
    if (open_thread) {
        if (const auto section = readOpenThreadSection(*link)) printOpenThreadSection(*section);
    }
    output::flush();

    link->disconnect();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
