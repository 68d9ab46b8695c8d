// info: the Zigbee NCP section, read through endpoint 5.
#include <string>

#include "app/info_sections.h"
#include "app/link.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "cpc/adapters.h"
#include "zigbee/zigbee.h"

namespace ulx::app {

namespace {

using zigbee::DeviceSnClass;
using zigbee::LockClass;

// Trims blanks and line ends at both ends.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of blanks has no first character to cut from; substr at npos would throw.
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A missing status and a value that LKTEXT does not list both lead to end(), so both print
// UNKNOWN; the optional is read only when it holds a value.
void printLockLine(const std::optional<uint64_t>& lock_status) {
    const auto it = lock_status ? LockClass::LKTEXT.find(*lock_status) : LockClass::LKTEXT.end();
    if (it == LockClass::LKTEXT.end()) {
        output::textf("\t\tLOCK:UNKNOWN\n");
    } else {
        output::textf("\t\tLOCK: \t\t\t%s\n", it->second.c_str());
    }
}

}  // namespace

void printTextLine(const char* label, const std::string& text) {
    output::write(label);
    // The text is the board's: its control characters must not reach the terminal.
    const std::string shown = printableText(text);
    output::write(shown);
    output::write("\n");
}

// Fields the board info lacks print as zero, so a zero here means either a real zero or no value.
// Widths are minimums: a core version of 0x12 prints as 0012, and a longer value is not cut.
void printTarnwellBoardInfo(const BoardInfo& info) {
    const auto u = [](const std::optional<uint64_t>& v) {
        // The cast matches the ll in the formats; uint64_t is plain unsigned long on some
        // platforms.
        return static_cast<unsigned long long>(v.value_or(0));
    };
    output::textf("\n\t\t\t\tFIRMWARE\n");
    output::textf("\n\t\tULX CORE VERSION: \t%04llx\n", u(info.core_version));
    output::textf("\t\tBUILD SEQUENCE: \t%08llu\n", u(info.build_seq));
    output::textf("\t\tBUILD DATETIME: \t%s\n", zigbee::formatLocalTime(u(info.build_ts)).c_str());
    output::textf("\t\tSDK VERSION: \t\t%08llx\n", u(info.sdk_version));
    output::textf("\t\tBOOTLOADER VERSION: \t%08llx\n", u(info.bootloader_version));
    output::textf("\t\tBOOTLOADER CRC32: \t%08llx\n", u(info.bootloader_crc32));
    output::textf("\t\tSE VERSION:       \t%08llx\n", u(info.se_version));
    output::textf("\n\t\t\t\tHARDWARE\n");
    output::textf("\n\t\tREVISION: \t\t%04llx\n", u(info.hw_revision));
    output::textf("\t\tCHIP UUID: \t\t%016llx\n", u(info.chip_uuid));
    printLockLine(info.lock_status);
    output::textf("\n\t\t\t\tSN\n");
    // A missing record is replaced by one of full length filled with zeros, so the raw line and
    // the decoded text below are still printed.
    const Bytes sn_raw = info.sn_raw.value_or(Bytes(DeviceSnClass::SN_RECORD_SIZE, 0));
    output::textf("\n\t\tRAW: \t\t\t%s\n", trimmed(splitHexBuff(sn_raw)).c_str());
    output::textf("%s\n", DeviceSnClass(sn_raw).toText(2, 2).c_str());
}

// The endpoint has to be open before the adapter is used; the other overload then does the
// reading, over any EzspTransport.
std::optional<ZigbeeSection> readZigbeeSection(cpc::CpcClass& link) {
    if (!link.conectZigbeeEndPoint()) return std::nullopt;
    cpc::ZigbeeCpcClass transport(link);
    return readZigbeeSection(transport);
}

std::optional<ZigbeeSection> readZigbeeSection(zigbee::EzspTransport& transport) {
    zigbee::ZigbeeClass zigbee(13, transport);
    if (!zigbee.connect(kPlaceholderPortName)) return std::nullopt;

    // Once connected, an empty answer to one read does not fail the section: printZigbeeSection
    // shows None for either string and leaves out the board block.
    ZigbeeSection section;
    section.mfg_string = zigbee.getManufacturing();
    section.board_name = zigbee.getBoardName();
    section.board = zigbee.getBoardInfo();
    return section;
}

void printZigbeeSection(const ZigbeeSection& section) {
    output::textf("\n\tZIGBEE:\n");
    printTextLine("\t\tMFG STRING: \t\t", section.mfg_string.value_or("None"));
    printTextLine("\t\tMFG_BOARD_NAME: \t", section.board_name.value_or("None"));
    if (section.board) printTarnwellBoardInfo(*section.board);
    output::flush();
}

}  // namespace ulx::app
