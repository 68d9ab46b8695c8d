// probe's look for a board without CPC, after no CPC board answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/board_link.h"

namespace ulx::app {

struct DirectProbe {
    LinkKind kind = LinkKind::Ash;
    uint32_t baudrate = 0;
    // ASH: what the NCP answered to the EZSP version command (empty when it did not).
    std::optional<uint8_t> ezsp_protocol;
    uint8_t stack_type = 0;
    uint16_t stack_version = 0;
    // HDLC-lite: the Spinel protocol version, "major.minor".
    std::string spinel_version;
};

// Asks at each speed in turn; the first board that answers, or nothing.
std::optional<DirectProbe> probeDirect(const std::string& device, const std::vector<uint32_t>& speeds);

}  // namespace ulx::app
