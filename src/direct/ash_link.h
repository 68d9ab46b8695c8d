// AshLink: the host side of an ASH version 2 link to a Zigbee NCP on a raw UART. Owns the
// Port; resets the NCP (RST until RSTACK), sends each EZSP frame in a numbered DATA frame and
// sees it acknowledged, retransmitting after the adaptive acknowledgement time-out or a NAK,
// and acknowledges the NCP's DATA frames. One frame outstanding at a time (window 1).
// Failures come back as values with a named reason; only the Port raises, when the device
// vanishes in the middle of an exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "direct/ash_frame.h"

namespace ulx {
class Port;
}

namespace ulx::direct {

enum class AshState {
    Closed,        // no port
    Unsynced,      // port open, no RSTACK yet (or the link was lost)
    Connected,     // RSTACK of version 2 received: DATA frames flow
    Failed,        // the last exchange ended the link; reason() says why
};

enum class AshReason {
    None,
    NotConnected,      // a DATA frame was asked for before the link was up
    ResetTimeout,      // no RSTACK answered the RST
    WrongVersion,      // the RSTACK named another ASH version
    NcpError,          // the NCP sent an ERROR frame (errorCode())
    UnexpectedRstAck,  // the NCP restarted in the middle of an exchange (resetCode())
    AckTimeout,        // the DATA frame went unacknowledged after every try
    ResponseTimeout,   // acknowledged, but no DATA frame came back in time
};

const char* ashStateName(AshState state);
const char* ashReasonName(AshReason reason);

class AshLink {
  public:
    // The acknowledgement time-out adapts between these bounds (seconds), from its start.
    static constexpr double ACK_TIMEOUT_INITIAL = 1.6;
    static constexpr double ACK_TIMEOUT_MIN = 0.4;
    static constexpr double ACK_TIMEOUT_MAX = 3.2;
    // A DATA frame is sent at most this often (the first time and its retransmissions).
    static constexpr int MAX_TRIES = 5;
    // How long one RST waits for its RSTACK, and an acknowledged command for its response.
    static constexpr double RSTACK_TIMEOUT = 2.5;
    static constexpr double RESPONSE_TIMEOUT_DEFAULT = 3.0;

    AshLink();
    ~AshLink();
    AshLink(const AshLink&) = delete;
    AshLink& operator=(const AshLink&) = delete;

    // Creates and opens the Port (raising errors); false when opening fails.
    bool connect(const std::string& portname, uint32_t baudrate = 115200);
    // Takes over an open port (raising is turned on).
    bool connect(std::unique_ptr<Port> port);
    // Waits pause_s, then closes the port.
    bool disconnect(double pause_s = 0.5);
    Port* port() { return port_.get(); }

    // Sends RST and waits up to timeout_s for RSTACK; true when the NCP answered with
    // version 2. Frame numbers start again at 0.
    bool reset(double timeout_s = RSTACK_TIMEOUT);
    // Waits up to timeout_s for an RSTACK that the NCP sends by itself after it restarted;
    // true as for reset.
    bool awaitRstAck(double timeout_s);

    // Sends one EZSP frame as a DATA frame; false when the link is not up.
    bool send(const Bytes& ezsp);
    // Completes the exchange of the frame sent: waits for its acknowledgement (retransmitting
    // as needed) and for the NCP's next DATA frame, which it acknowledges. Empty on failure,
    // with reason() set; a frame already received is returned at once.
    std::optional<Bytes> receive();

    AshState state() const { return state_; }
    AshReason reason() const { return reason_; }
    // A text for the log: the state and reason, with the code of an ERROR or RSTACK.
    std::string describe() const;
    uint8_t resetCode() const { return reset_code_; }
    uint8_t errorCode() const { return error_code_; }
    uint8_t rstackVersion() const { return rstack_version_; }
    double ackTimeout() const { return ack_timeout_; }
    double responseTimeout() const { return response_timeout_; }
    void setResponseTimeout(double seconds) { response_timeout_ = seconds; }
    // Frames sent again (after a time-out or a NAK) since the link was made.
    uint64_t retransmissions() const { return retransmissions_; }
    // Frames that arrived damaged (bad CRC, substitute byte, wrong length) in the last exchange.
    uint64_t damagedFrames() const { return damaged_; }

  private:
    using Clock = std::chrono::steady_clock;
    enum class Got { Nothing, RstAck, Error };
    // Reads what arrived until the deadline or until stop() holds; acts on every frame.
    Got pump(Clock::time_point deadline, bool (AshLink::*stop)() const);
    Got onFrame(const ash::Frame& frame);
    void onAckNumber(uint8_t ack_num);
    void write(const Bytes& bytes);
    void transmit(bool re_tx);
    bool ackedOrNaked() const { return !awaiting_ack_ || nak_pending_; }
    bool ackedAndReceived() const { return !awaiting_ack_ && !received_.empty(); }
    bool rstackSeen() const { return rstack_seen_; }
    void fail(AshReason reason);
    bool takeRstAck();
    // Reads and acts on what arrives until the time (at least what is already there).
    void settle(Clock::time_point until);

    std::unique_ptr<Port> port_;
    ash::Reader reader_;
    AshState state_ = AshState::Closed;
    AshReason reason_ = AshReason::None;
    uint8_t tx_num_ = 0;       // number of the host's DATA frame outstanding (or next)
    uint8_t ack_num_ = 0;      // number of the next DATA frame expected from the NCP
    Bytes outstanding_;        // the EZSP frame awaiting its acknowledgement
    bool awaiting_ack_ = false;
    bool nak_pending_ = false; // a NAK asked for the outstanding frame again
    Clock::time_point sent_at_{};
    std::deque<Bytes> received_;
    bool rstack_seen_ = false;
    uint8_t reset_code_ = 0;
    uint8_t error_code_ = 0;
    uint8_t rstack_version_ = 0;
    double ack_timeout_ = ACK_TIMEOUT_INITIAL;
    double response_timeout_ = RESPONSE_TIMEOUT_DEFAULT;
    uint64_t retransmissions_ = 0;
    uint64_t damaged_ = 0;
};

}  // namespace ulx::direct
