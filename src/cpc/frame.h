// CPC frames: layout, control byte, per-endpoint counters, encryption of information frames,
// and the pure functions that build one frame and check and take apart one received frame.
// No I/O here; the exchange over the port lives in CpcClass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "cpc/status.h"

namespace ulx::cpc {

// Endpoints used by the tool.
constexpr uint8_t SL_CPC_ENDPOINT_SYSTEM = 0;
constexpr uint8_t SL_CPC_ENDPOINT_SECURITY = 1;
constexpr uint8_t SL_CPC_ENDPOINT_ZIGBEE = 5;
constexpr uint8_t SL_CPC_ENDPOINT_15_4 = 12;

// Frame layout.
constexpr uint8_t SLI_CPC_HDLC_FLAG_VAL = 0x14;
constexpr size_t SLI_CPC_HDLC_FLAG_POS = 0;
constexpr size_t SLI_CPC_HDLC_ADDRESS_POS = 1;
constexpr size_t SLI_CPC_HDLC_LENGTH_POS = 2;
constexpr size_t SLI_CPC_HDLC_CONTROL_POS = 4;
constexpr size_t SLI_CPC_HDLC_HCS_POS = 5;
constexpr size_t SLI_CPC_HDLC_HEADER_SIZE = 5;      // flag, endpoint, length, control
constexpr size_t SLI_CPC_HDLC_HEADER_RAW_SIZE = 7;  // the header with its checksum
constexpr size_t SLI_CPC_HDLC_FCS_SIZE = 2;

// Control byte.
constexpr uint8_t SLI_CPC_HDLC_FRAME_TYPE_INFORMATION = 0;
constexpr uint8_t SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY = 2;
constexpr uint8_t SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED = 3;
constexpr unsigned SLI_CPC_HDLC_CONTROL_FRAME_TYPE_SHIFT = 6;
constexpr unsigned SLI_CPC_HDLC_CONTROL_SEQ_SHIFT = 4;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_POLL_FINAL = 0x08;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_ACK_MASK = 0x07;
constexpr unsigned SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_SHIFT = 0;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_MASK = 0x37;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_INFORMATION = 0x00;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_POLL_FINAL = 0x04;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_ACKNOWLEDGE = 0x0E;
constexpr uint8_t SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_RESET_SEQ = 0x31;

// Encryption of information frames.
constexpr uint32_t SLI_SECURITY_NONCE_FRAME_COUNTER_PRIMARY_ENCRYPT_BITMASK = 0x80000000u;
// The nonce of a frame the tool sends holds 31 bits of its counter (bit 31 marks the
// primary): from this count on a nonce would repeat under the same key.
constexpr uint64_t SLI_SECURITY_FRAME_COUNTER_TX_LIMIT = 0x80000000u;
constexpr size_t SLI_SECURITY_TAG_LENGTH_BYTES = 8;
constexpr size_t SLI_SECURITY_SESSION_ID_SIZE = 7;
constexpr size_t SLI_SECURITY_SESSION_KEY_SIZE = 32;

// The tool's state of one endpoint.
struct EndpointRecord {
    uint8_t endpoint = 0;
    bool secutity_must = false;     // I-frames encrypted once a session exists
    uint8_t seq_info = 0;           // 0-7: next I-frame sequence number, also the ack number
    uint8_t seq_add = 0;            // sequence byte of the next system command (endpoint 0)
    uint64_t frame_counter_tx = 0;  // encrypted I-frames sent
    uint64_t frame_counter_rx = 0;  // encrypted I-frames received
};

// A fresh record with all counters 0; every endpoint but the security one is encrypted.
EndpointRecord makeEndpointRecord(uint8_t endpoint);

// The keys of an open session.
struct SessionRecord {
    Bytes tmp_session_key;             // 32 bytes, AES-256
    Bytes nonce_primary_session_id;    // 7 bytes, nonces of frames the tool sends
    Bytes nonce_secondary_session_id;  // 7 bytes, nonces of frames the tool receives
};

// What decoding a received frame yields; fields after status are filled as far as decoding got.
struct ReceivedFrame {
    CpcStatus status = CpcStatus::STATUS_SUCCESS;
    std::optional<Bytes> raw;
    std::optional<Bytes> cpc_header;
    std::optional<uint8_t> cpc_endpoint;
    std::optional<Bytes> cpc_payload;
};

// True when an I-frame on this endpoint is encrypted under the given session.
inline bool encrypts(const EndpointRecord& ep, const SessionRecord* session) {
    return ep.secutity_must && session != nullptr;
}

// Nonce of an I-frame the tool sends with the given counter value, and of one it receives.
Bytes txNonce(uint8_t endpoint, const SessionRecord& session, uint64_t frame_counter_tx);
Bytes rxNonce(uint8_t endpoint, const SessionRecord& session, uint64_t frame_counter_rx);
// Additional authenticated data of a received frame: header bytes 0-4, ack number cleared.
Bytes rxAad(const uint8_t* header);

// The five header bytes of a frame (flag, endpoint, 16-bit length field, control), and the whole
// frame: that header, its checksum, the payload field as given and, with_fcs, the payload's
// checksum. A supervisory frame without payload goes without FCS.
Bytes frameHeader(uint8_t endpoint, size_t length, uint8_t control);
Bytes finishFrame(const Bytes& header, const Bytes& payload, bool with_fcs);

// Builds one frame of type 0 (I), 2 (S) or 3 (U) carrying data on the endpoint of ep, and
// advances ep's counters (seq_info for an I-frame, frame_counter_tx when encrypting).
// session is the open session or nullptr. Returns an empty result, with ep untouched, when an
// encrypted frame's counter has reached SLI_SECURITY_FRAME_COUNTER_TX_LIMIT (its nonce would
// repeat one already used), and an empty result if the cipher fails.
Bytes buildFrame(uint8_t type, const Bytes& data, EndpointRecord& ep, const SessionRecord* session);

// Expected size of the whole frame from its first 5 bytes (length field + 7).
size_t expectedFrameSize(const uint8_t* header);

// True when the header checksum (bytes 5-6) matches bytes 0-4 of the 7 given bytes.
bool headerChecksumValid(const uint8_t* header);

// Where the hunt for the next frame in received bytes stands.
enum class HuntStep {
    NEED_MORE,   // no complete frame yet: `need` more bytes are wanted
    BAD_HEADER,  // a flag whose header checksum fails was passed over; hunt again
    FRAME,       // a whole frame of `size` bytes with a good header starts at pos
};
struct Hunt {
    HuntStep step = HuntStep::NEED_MORE;
    size_t need = 0;  // NEED_MORE: at least 1
    size_t size = 0;  // FRAME: header, payload field and FCS
};

// Looks for the next frame in buf[pos, size). Bytes before a flag are dropped (pos moves past
// them). A flag counts as a frame start only once the header checksum behind it holds; when
// it fails, only the flag byte is dropped, so one stray flag costs one byte and never the
// good frame behind it. pos only moves forward and stays within size.
Hunt huntFrame(const uint8_t* buf, size_t size, size_t& pos);

// Checks and takes apart one complete received frame that should belong to awaited's endpoint
// (HCS, endpoint, payload size, FCS, then decryption), stopping at the first failure.
// frame_counter_rx of awaited advances for every frame that gets as far as decryption.
ReceivedFrame decodeFrame(const Bytes& frame, EndpointRecord& awaited,
                          const SessionRecord* session);

}  // namespace ulx::cpc
