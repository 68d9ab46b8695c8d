// The info report: what the link and the co-processor endpoints report, read once, then
// printed as the tab-laid text report or written as one JSON object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/board_info.h"
#include "cpc/cpc.h"
#include "open_thread/spinel_transport.h"
#include "zigbee/ezsp_transport.h"

namespace ulx::app {

// The link report: versions, security capability, open endpoints.
struct LinkReport {
    std::optional<std::string> protocol_version;
    std::optional<std::string> cpc_version;
    std::optional<std::string> app_version;
    std::optional<bool> security;               // empty when the capabilities could not be read
    std::optional<std::vector<int>> endpoints;  // empty result when the list could not be read
    // The link by name, for a board reached without CPC or found by --link auto (the report of
    // a CPC link chosen as the default does not name it).
    std::optional<std::string> protocol;
};

// Zigbee NCP: manufacturing strings and the board record.
struct ZigbeeSection {
    std::optional<std::string> mfg_string;
    std::optional<std::string> board_name;
    std::optional<BoardInfo> board;
};

// OpenThread RCP: Spinel and NCP versions, and the board record of the board's own firmware.
struct OpenThreadSection {
    std::string spinel;   // "major.minor", empty on failure
    std::string ncp;      // empty on failure
    bool vendor = false;  // the board's own firmware answered the vendor probe
    std::optional<BoardInfo> board;
};

LinkReport readLinkReport(cpc::CpcClass& link);
void printLinkReport(const LinkReport& report);

// Whether the endpoint list names the Zigbee NCP (5) and the OpenThread RCP (12).
bool hasEndpoint(const LinkReport& report, int endpoint);

// Empty when the endpoint or the EZSP handshake fails: the section is left out.
std::optional<ZigbeeSection> readZigbeeSection(cpc::CpcClass& link);
// The same over a transport that is already attached (a direct link).
std::optional<ZigbeeSection> readZigbeeSection(zigbee::EzspTransport& transport);
void printZigbeeSection(const ZigbeeSection& section);

// Empty when the endpoint cannot be connected: the section is left out.
std::optional<OpenThreadSection> readOpenThreadSection(cpc::CpcClass& link);
std::optional<OpenThreadSection> readOpenThreadSection(open_thread::SpinelTransport& transport);
void printOpenThreadSection(const OpenThreadSection& section);

// Label, then the board's text whole with its control characters (NUL included) shown as
// \xNN, then a line end.
void printTextLine(const char* label, const std::string& text);

// The firmware, hardware and serial-number block of a Zigbee board record.
void printTarnwellBoardInfo(const BoardInfo& info);

// The whole report as one JSON object; new_key is the binding key of a new binding (or empty).
nlohmann::ordered_json infoJson(const LinkReport& link, const std::string& new_key,
                                const std::optional<ZigbeeSection>& zigbee,
                                const std::optional<OpenThreadSection>& open_thread);

// Numbers of a dotted version text ("4.4.0" -> [4, 4, 0]); empty when a part is not a number.
std::optional<std::vector<uint64_t>> versionNumbers(const std::string& text);

// A time stamp as ISO 8601 UTC ("2024-12-02T12:00:00Z"); empty beyond the calendar.
std::string isoUtc(uint64_t seconds);

}  // namespace ulx::app
