// The board's Zigbee network co-processor behind CPC endpoint 5: EZSP (version handshake,
// manufacturing tokens, radio power, custom frames) and the vendor command set carried in
// custom frames (flash read and write, options, bootloader, soft reset, set-up).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "board_state.h"
#include "coprocessor.h"

namespace sim {

struct NcpConfig {
    std::set<uint8_t> ezsp_versions = {8, 9, 10, 11, 12, 13};  // protocol versions accepted
    uint8_t stack_type = 2;                                    // mesh stack
    uint16_t stack_version = 0x7430;                           // 7.4.3.0
    // Token values as the NCP returns them (after the length byte); empty = token not set.
    std::optional<std::vector<uint8_t>> mfg_string;
    std::optional<std::vector<uint8_t>> board_name;
    std::optional<std::vector<uint8_t>> install_code;
    bool reset_reply = true;  // answer a soft reset before restarting
    // The largest flash write the firmware's buffer takes (113 is all that a write can
    // carry); a longer one is refused as a full buffer refuses it.
    size_t max_write = 113;
    // A fault in every response: wrong sequence number, wrong frame ID, a vendor reply whose
    // length byte is one too many, a vendor reply echoing another function, or no response.
    enum class Fault { None, Seq, FrameId, Length, Echo, Silent };
    Fault fault = Fault::None;
};

class Ncp {
  public:
    Ncp(const NcpConfig& config, BoardState& board);
    // One EZSP frame from the host; the frames to send back and what the board does next.
    CoprocessorReply handle(const std::vector<uint8_t>& frame);

  private:
    CoprocessorReply answer(const std::vector<uint8_t>& frame);
    // One handler per EZSP command (after the frame's header).
    CoprocessorReply legacyVersion(uint8_t seq, const std::vector<uint8_t>& frame);
    CoprocessorReply version(uint8_t seq, const std::vector<uint8_t>& params);
    CoprocessorReply mfgToken(uint8_t seq, const std::vector<uint8_t>& params) const;
    CoprocessorReply customFrame(uint8_t seq, const std::vector<uint8_t>& params);

    struct VendorResult : BoardNext {
        uint8_t status = 0;           // EmberStatus of the custom frame
        std::vector<uint8_t> result;  // result bytes after the function ID echo
        bool send_reply = true;
    };
    static VendorResult failed(uint8_t status);
    // The vendor command in a custom frame; one handler per function.
    VendorResult vendor(const std::vector<uint8_t>& payload);
    VendorResult nvmRead(const std::vector<uint8_t>& params);
    VendorResult nvmWrite(const std::vector<uint8_t>& params);
    VendorResult bootloaderFlash(const std::vector<uint8_t>& params);
    VendorResult softReset();
    VendorResult setup(const std::vector<uint8_t>& params) const;
    VendorResult options(const std::vector<uint8_t>& params);
    std::optional<uint8_t> negotiate(uint8_t desired);
    uint8_t nativeVersion() const;

    NcpConfig config_;
    BoardState& board_;
    uint32_t epoch_;
    std::optional<uint8_t> version_;  // protocol version agreed since the last start
    uint8_t pti_mode_ = 0;
    uint32_t pti_baud_ = 1600000;
};

}  // namespace sim
