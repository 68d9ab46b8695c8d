// The board's CPC secondary: the system endpoint (reset, properties, endpoint connects), the
// security endpoint (binding, session set-up) and the encrypted endpoints 0, 5 and 12, with the
// co-processors behind 5 and 12. It turns each received frame into the frames to send back;
// the caller owns the line, the timing and the faults.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coprocessor.h"
#include "cpc_binding.h"
#include "cpc_frame.h"
#include "cpc_options.h"
#include "cpc_trace.h"

namespace sim {

// What happens once a frame has gone out.
enum class AfterSend {
    None,
    Restart,   // the CPC secondary restarts (system reset): the boot frame follows
    Reboot,    // the board reboots (asked through a co-processor) and is deaf for a while
    Vanish,    // the board restarts and never answers again
    SetBaud,   // the board's UART switches speed
    RailTest,  // the board restarts into a radio test
};

struct Outgoing {
    uint8_t endpoint = 0;
    uint8_t control = 0;
    Bytes field;           // payload field as it goes on the wire (encrypted where due)
    std::string describe;  // for the trace: kind and plain payload
    AfterSend after = AfterSend::None;
    uint32_t baud = 0;      // for SetBaud
    uint8_t reset_seq = 0;  // for Restart: the system sequence byte of the reset request
    RailTest rail;          // for RailTest
};

class CpcSecondary {
  public:
    CpcSecondary(const Profile& profile, BindingStore& binding, Coprocessors& coprocessors,
                 Trace& trace);

    // One frame from the host (header checksum already verified).
    std::vector<Outgoing> onFrame(const RawFrame& frame, uint64_t index);
    // The board restarts: counters and session go, the binding stays.
    void restart();
    // The frame the secondary sends on the system endpoint as it comes up after a reset.
    Outgoing bootFrame(uint8_t seq) const;

    bool hasSession() const { return session_.has_value(); }

  private:
    struct EndpointState {
        uint8_t tx_seq = 0;       // sequence number of the next I-frame the board sends
        uint8_t ack = 0;          // the host's next sequence number, as acknowledged
        uint32_t counter_tx = 0;  // encrypted I-frames sent
        uint32_t counter_rx = 0;  // encrypted I-frames received
    };
    struct Session {
        Bytes key;           // 32 bytes
        Bytes primary_id;    // 7 bytes: nonce of the host's frames
        Bytes secondary_id;  // 7 bytes: nonce of the board's frames
    };
    enum class Binding { Idle, AwaitPlainKey, AwaitPublicKey };
    // The answer to a system command: its envelope and what the board does once it is out.
    struct SystemReply {
        Bytes envelope;
        AfterSend after = AfterSend::None;
        uint8_t reset_seq = 0;  // for Restart
    };
    // The answer to a security request: its status and the data after it.
    struct SecurityReply {
        uint32_t status = 0;
        Bytes data;
    };

    // One handler per kind of frame; each traces the frame as it takes it.
    std::vector<Outgoing> onUnnumbered(const RawFrame& frame, const std::string& head);
    std::vector<Outgoing> onInformation(const RawFrame& frame, const std::string& head);
    std::optional<Bytes> openPayload(const RawFrame& frame, const std::string& head);
    Outgoing acknowledge(const RawFrame& frame);
    // One handler per endpoint served; each appends its frames to `out`.
    void answerSystem(const Bytes& payload, std::vector<Outgoing>& out);
    void answerSecurity(const Bytes& payload, std::vector<Outgoing>& out);
    void answerCoprocessor(uint8_t endpoint, const Bytes& payload, std::vector<Outgoing>& out);

    bool endpointOpen(uint8_t endpoint) const;
    bool served(uint8_t endpoint) const;
    bool encrypted(uint8_t endpoint) const;
    Outgoing information(uint8_t endpoint, const Bytes& payload, const std::string& what);
    std::optional<Bytes> decrypt(const RawFrame& frame, std::string& why);
    void endSession();

    // System endpoint: the reply, or nothing when the request is not understood.
    std::optional<SystemReply> system(const Bytes& envelope);
    SystemReply resetRequest(uint8_t seq) const;
    Bytes propertyGet(uint8_t seq, const Bytes& body) const;
    Bytes propertySet(uint8_t seq, const Bytes& body) const;
    std::optional<Bytes> property(uint32_t prop) const;

    // Security endpoint: the reply envelope; one handler per request.
    Bytes securityRequest(const Bytes& envelope);
    SecurityReply bindingRequest(const Bytes& data);
    SecurityReply plainTextKeyShare(Bytes& data);
    SecurityReply publicKeyShare(const Bytes& data);
    SecurityReply sessionInit(const Bytes& data);
    SecurityReply unbindRequest();
    bool bindWith(const Bytes& key, const std::string& how);

    void trace(const std::string& text) const { trace_.line(text); }

    const Profile& profile_;
    BindingStore& binding_;
    Coprocessors& coprocessors_;
    Trace& trace_;
    std::array<EndpointState, 256> endpoints_{};
    std::optional<Session> session_;
    Binding binding_state_ = Binding::Idle;
};

// Text of a received or sent frame for the trace, without secrets.
std::string describeControl(uint8_t control);

}  // namespace sim
