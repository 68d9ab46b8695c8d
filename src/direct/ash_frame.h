// ASH version 2, the EZSP-UART host protocol: frames (DATA, ACK, NAK, RST, RSTACK, ERROR),
// their control byte, data randomisation, CRC-CCITT and byte stuffing. Pure functions and a
// byte-at-a-time reader that finds frames in what the line delivered; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace ulx::direct::ash {

constexpr uint8_t ASH_FLAG = 0x7E;
constexpr uint8_t ASH_ESCAPE = 0x7D;
constexpr uint8_t ASH_XON = 0x11;
constexpr uint8_t ASH_XOFF = 0x13;
constexpr uint8_t ASH_SUBSTITUTE = 0x18;
constexpr uint8_t ASH_CANCEL = 0x1A;
constexpr uint8_t ASH_FLIP = 0x20;

constexpr uint8_t ASH_VERSION = 2;
constexpr uint8_t LFSR_SEED = 0x42;
constexpr uint8_t LFSR_POLY = 0xB8;
constexpr uint16_t CRC_INIT = 0xFFFF;

constexpr uint8_t CONTROL_RST = 0xC0;
constexpr uint8_t CONTROL_RSTACK = 0xC1;
constexpr uint8_t CONTROL_ERROR = 0xC2;

// An EZSP frame in one DATA frame: at most 128 bytes. A frame on the line, unstuffed, is the
// control byte, the data and two CRC bytes.
constexpr size_t MAX_DATA = 128;
constexpr size_t MAX_FRAME = 1 + MAX_DATA + 2;

// Reset and error codes of RSTACK and ERROR frames (the EZSP reset reasons).
constexpr uint8_t RESET_UNKNOWN_REASON = 0x00;
constexpr uint8_t RESET_EXTERNAL = 0x01;
constexpr uint8_t RESET_POWER_ON = 0x02;
constexpr uint8_t RESET_WATCHDOG = 0x03;
constexpr uint8_t RESET_ASSERT = 0x06;
constexpr uint8_t RESET_BOOTLOADER = 0x09;
constexpr uint8_t RESET_SOFTWARE = 0x0B;
constexpr uint8_t ERROR_EXCEEDED_MAXIMUM_ACK_TIMEOUT_COUNT = 0x51;
// The name of a reset or error code ("RESET_SOFTWARE"), or "0xNN" for one without a name.
const char* resetCodeName(uint8_t code);

enum class FrameKind { Data, Ack, Nak, Rst, RstAck, Error, Unknown };
const char* frameKindName(FrameKind kind);

struct Frame {
    FrameKind kind = FrameKind::Unknown;
    uint8_t control = 0;
    uint8_t frm_num = 0;  // DATA
    uint8_t ack_num = 0;  // DATA, ACK, NAK: the next frame number the sender expects
    bool re_tx = false;   // DATA: a retransmission
    bool n_rdy = false;   // ACK, NAK: the sender cannot take callbacks now
    Bytes data;           // DATA: the EZSP frame, derandomised; RSTACK, ERROR: version, code
};

// CRC-CCITT (polynomial 0x1021, start 0xFFFF), sent high byte first.
uint16_t crc(const uint8_t* data, size_t size);
// XORs data with the randomisation sequence (0x42, 0x21, 0xA8, 0x54, ...); its own inverse.
Bytes randomise(ByteView data);
// Escapes the reserved bytes (flag, escape, XON, XOFF, substitute, cancel) as 0x7D, byte ^ 0x20.
Bytes stuff(ByteView data);

// The control byte of each kind of frame.
uint8_t dataControl(uint8_t frm_num, uint8_t ack_num, bool re_tx);
uint8_t ackControl(uint8_t ack_num, bool n_rdy = false);
uint8_t nakControl(uint8_t ack_num, bool n_rdy = false);

// Whole frames as they go on the line: stuffed, with their CRC and the closing flag.
Bytes encodeFrame(uint8_t control, ByteView body);  // body as sent (already randomised)
Bytes encodeData(uint8_t frm_num, uint8_t ack_num, bool re_tx, ByteView ezsp);
Bytes encodeAck(uint8_t ack_num, bool n_rdy = false);
Bytes encodeNak(uint8_t ack_num, bool n_rdy = false);
// The host's reset request, after a cancel byte that ends whatever the NCP was receiving.
Bytes encodeRst();
Bytes encodeRstAck(uint8_t version, uint8_t reset_code);
Bytes encodeError(uint8_t version, uint8_t error_code);

// The kind, numbers and data of one unstuffed frame (control, body, CRC; no flag).
enum class DecodeStatus { Ok, TooShort, BadCrc, BadLength };
struct Decoded {
    DecodeStatus status = DecodeStatus::TooShort;
    Frame frame;  // control and kind filled whenever the frame has a control byte
};
Decoded decodeFrame(ByteView unstuffed);

// Finds frames in received bytes, one byte at a time. A frame ends at a flag; a cancel byte
// throws away what came before it; a substitute byte (a byte the UART received in error)
// spoils the frame it is in; XON and XOFF are flow control, not data; a frame that grows past
// the largest one is dropped up to the next flag.
class Reader {
  public:
    enum class Event {
        None,       // the byte did not end a frame
        Frame,      // a good frame: frame()
        BadCrc,     // a frame whose CRC is wrong (frame() holds its control byte when known)
        Spoiled,    // a frame with a substitute byte in it
        Malformed,  // too short, too long, or of a length its kind does not have
    };
    Event feed(uint8_t byte);
    const Frame& frame() const { return frame_; }
    // True while part of a frame has arrived.
    bool partial() const { return !buffer_.empty() || escaped_ || spoiled_ || overflow_; }
    void clear();

  private:
    Event finish();
    Bytes buffer_;
    bool escaped_ = false;
    bool spoiled_ = false;
    bool overflow_ = false;
    Frame frame_;
};

}  // namespace ulx::direct::ash
