// info: the OpenThread RCP section, read through endpoint 12.
#include <string>

#include "app/info_sections.h"
#include "console/output.h"
#include "cpc/adapters.h"
#include "open_thread/open_thread.h"
#include "zigbee/zigbee.h"

namespace ulx::app {

std::optional<OpenThreadSection> readOpenThreadSection(cpc::CpcClass& link) {
    if (!link.conectOpenTredEndPoin()) return std::nullopt;
    cpc::OpenTredCpcClass transport(link);
    return readOpenThreadSection(transport);
}

std::optional<OpenThreadSection> readOpenThreadSection(open_thread::SpinelTransport& transport) {
    // The link is its owner's: the RCP object is used without connecting it.
    open_thread::OpenThreadClass open_thread(transport);

    OpenThreadSection section;
    // The first answer after the endpoint opens is discarded; the second one is used.
    open_thread.getVersionSpinel();
    section.spinel = open_thread.getVersionSpinel();
    section.ncp = open_thread.getVersionNcp();
    section.vendor = open_thread.test();
    if (section.vendor) section.board = open_thread.getBoardInfo();
    return section;
}

void printOpenThreadSection(const OpenThreadSection& section) {
    output::textf("\n\tOPEN TRED:\n");
    printTextLine("\t\tSPINEL:          \t", section.spinel);
    printTextLine("\t\tNCP:             \t", section.ncp);

    // Generic firmware was not asked for a board record, so the text ends here.
    if (!section.vendor) {
        output::textf("\t\tGeneric Thread adapter\n");
        output::flush();
        return;
    }
    if (const auto& info = section.board) {
        // Absent fields print as zero, unlike in the JSON object, which omits them; the cast
        // matches the %llx formats.
        const auto u = [](const std::optional<uint64_t>& v) {
            return static_cast<unsigned long long>(v.value_or(0));
        };
        output::textf("\t\tBUILD DATETIME: \t%s\n",
                      zigbee::formatLocalTime(u(info->time_stamp)).c_str());
        // Labelled as the app version here; infoJson writes the same field as sdk_version.
        output::textf("\t\tAPP VERSION: \t\t%08llx\n", u(info->sdk_version));
        output::textf("\t\tBOOTLOADER VERSION: \t%08llx\n", u(info->bootloader_version));
        output::textf("\t\tSE VERSION:       \t%08llx\n", u(info->se_version));
        output::textf("\n\t\tCHIP UUID: \t\t%016llx\n", u(info->chip_uuid));
        // An absent status goes straight to end(), and so prints UNKNOWN like a number that LKTEXT
        // lacks.
        const auto it = info->lock_status ? zigbee::LockClass::LKTEXT.find(*info->lock_status)
                                          : zigbee::LockClass::LKTEXT.end();
        if (it == zigbee::LockClass::LKTEXT.end()) {
            output::textf("\t\tLOCK:UNKNOWN\n");
        } else {
            output::textf("\t\tLOCK: \t\t\t%s\n", it->second.c_str());
        }
    }
    output::flush();
}

}  // namespace ulx::app
