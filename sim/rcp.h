// The board's OpenThread radio co-processor behind CPC endpoint 12: Spinel property get and
// set for the protocol and co-processor versions and the board's vendor properties
// (probe, board information, flash, soft reset, installs, UART, RAIL modem).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_state.h"
#include "coprocessor.h"

namespace sim {

struct RcpConfig {
    uint8_t protocol_major = 4;
    uint8_t protocol_minor = 3;
    std::string ncp_version = "SL-OPENTHREAD/2.4.3.0_GitHub-7074a43e4; EFR32; Dec  2 2024 12:00:00";
    bool ncp_version_nul = false;  // end the version text with a NUL, as Spinel strings may
    // Value of the vendor probe; empty = the property is unknown (a generic RCP).
    std::optional<std::string> probe;
    bool vendor = true;  // false: generic firmware without any of the board's vendor properties
    // A fault in every reply: another property key, the last byte missing, or no reply.
    enum class Fault { None, Key, Short, Silent };
    Fault fault = Fault::None;
};

class Rcp {
  public:
    Rcp(const RcpConfig& config, BoardState& board);
    // One Spinel frame from the host; the frames to send back and what the board does next.
    CoprocessorReply handle(const std::vector<uint8_t>& frame);

  private:
    CoprocessorReply answer(const std::vector<uint8_t>& frame);
    CoprocessorReply get(uint8_t header, uint32_t key);
    CoprocessorReply set(uint8_t header, uint32_t key, const std::vector<uint8_t>& value);

    RcpConfig config_;
    BoardState& board_;
    uint32_t epoch_;
    uint32_t last_status_ = 0;
};

// Spinel's packed unsigned integer: 7 bits a byte, least significant group first.
std::vector<uint8_t> spinelPack(uint32_t value);
// Decodes one packed integer at data[*pos], moving *pos past it; empty when malformed.
std::optional<uint32_t> spinelUnpack(const std::vector<uint8_t>& data, size_t* pos);

}  // namespace sim
