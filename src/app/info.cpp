// info: what the board reports about itself.
#include <cstdio>

#include "app/flows.h"
#include "app/info_sections.h"
#include "app/link.h"
#include "common/ulx_aux.h"

namespace ulx::app {
namespace {

void line(const char* format, const std::string& value) {
    std::printf(format, value.c_str());
    std::printf("\n");
}

void line(const char* text) { std::printf("%s\n", text); }

}  // namespace

int infoFunc(const Args& args) {
    auto link = connect_cpc({args.device, static_cast<uint32_t>(args.baudrate), args.debug,
                             args.debug_format, args.debug_filename, args.key});
    if (!link) return kExitFailure;

    if (const auto v = link->systemGetProtocolVersion()) line("\t\tVERSION PROTOCOL: \t%s", *v);
    if (const auto v = link->systemGetCpcVersion()) line("\t\tVERSION CPC:         \t%s", *v);
    if (const auto v = link->systemGetAppVersion())
        printTextLine("\t\tVERSION CPC APP:      \t", *v);
    const auto caps = link->systemGetCapabilities();
    if (caps && caps->security) line("\t\tSECURITY:         \tTRUE");

    bool zigbee = false;
    bool open_thread = false;
    const auto endpoints = link->systemGetEndpointOpen();
    line("\t\tENDPOINT:");
    for (int ep : endpoints.value_or(std::vector<int>{})) {
        switch (ep) {
            case 0:
                line("\t\t\t\t\tSYSTEM");
                break;
            case 1:
                line("\t\t\t\t\tSECURITY");
                break;
            case 5:
                line("\t\t\t\t\tNCP ZIGBEE");
                zigbee = true;
                break;
            case 12:
                line("\t\t\t\t\tRCP OPEN TRED");
                open_thread = true;
                break;
            default:
                break;
        }
    }
    std::fflush(stdout);
    if (zigbee) printZigbeeSection(*link);
    if (open_thread) printOpenThreadSection(*link);
    std::fflush(stdout);

    link->disconnect();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
