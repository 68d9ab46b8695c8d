// ports: the serial ports of this machine or of a bridge, with the alias that selects each.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transport/ulx_serialport.h"

namespace ulx::app {

struct PortRow {
    PortRecord port;
    // The uuid: or vidpid: alias (with "@host" for a bridge's port) that selects this port
    // and no other; empty for a port without USB information, which is selected by its name.
    std::string alias;
};

// The records sorted by name, each with its alias; host is the bridge the records came from.
std::vector<PortRow> portTable(std::vector<PortRecord> records, const std::string& host = "");

// The table as printed: a heading, then one line per port; columns padded with blanks.
std::string formatPortTable(const std::vector<PortRow>& rows);

// One JSON array of the port records, each with its alias.
nlohmann::ordered_json portsJson(const std::vector<PortRow>& rows);

}  // namespace ulx::app
