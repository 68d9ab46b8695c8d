// probe's look for a board without CPC, after no CPC board answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/board_link.h"
#include "base/bytes.h"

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

// What probe sends at each speed after its CPC ask when it looks for boards without CPC: the
// Spinel NCP-version query in HDLC-lite, then an ASH RST (whose cancel byte ends whatever
// the other asks began in an NCP).
Bytes directAskBytes();
// The link whose answer is in what arrived: an RSTACK (ASH) or a good HDLC-lite frame holding a
// Spinel frame; nothing when neither is there.
std::optional<LinkKind> directAnswer(const Bytes& rx);

// Asks at each speed in turn over the link; the board that answers, with its protocol
// version, or nothing.
std::optional<DirectProbe> probeDirect(const std::string& device, const std::vector<uint32_t>& speeds,
                                       LinkKind kind);

}  // namespace ulx::app
