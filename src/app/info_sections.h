// The co-processor sections of the info report, read through endpoints 5 and 12 of the link.
#pragma once

#include <string>

#include "common/board_info.h"
#include "cpc/cpc.h"

namespace ulx::app {

// Zigbee NCP: manufacturing strings and the board record. Left out when the endpoint or the
// EZSP handshake fails.
void printZigbeeSection(cpc::CpcClass& link);

// OpenThread RCP: Spinel and NCP versions, and the board record of the board's own firmware.
void printOpenThreadSection(cpc::CpcClass& link);

// Label, then the board's text whole with its control characters (NUL included) shown as
// \xNN, then a line end.
void printTextLine(const char* label, const std::string& text);

// The firmware, hardware and serial-number block of a Zigbee board record.
void printTarnwellBoardInfo(const BoardInfo& info);

}  // namespace ulx::app
