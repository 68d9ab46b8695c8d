// The board's own codec for the direct-UART links, kept apart from the tool's on purpose (a
// fault shared by both would hide): ASH version 2 frames as the NCP sends and reads them, and
// HDLC-lite frames as a Spinel RCP does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

namespace ashwire {

// A frame as the NCP reads it: control byte and body (DATA derandomised).
struct Frame {
    uint8_t control = 0;
    Bytes body;
    bool isData() const { return (control & 0x80) == 0; }
    bool isAck() const { return (control & 0xE0) == 0x80; }
    bool isNak() const { return (control & 0xE0) == 0xA0; }
    bool isRst() const { return control == 0xC0; }
    uint8_t frmNum() const { return (control >> 4) & 7; }
    uint8_t ackNum() const { return control & 7; }
    bool reTx() const { return (control & 0x08) != 0; }
};

// The frame on the line: stuffed, CRC, closing flag. body is the DATA as the EZSP layer has
// it (randomised here) or the two bytes of an RSTACK or ERROR.
Bytes data(uint8_t frm, uint8_t ack, bool re_tx, const Bytes& ezsp);
Bytes ack(uint8_t ack_num);
Bytes nak(uint8_t ack_num);
Bytes rstack(uint8_t version, uint8_t code);
Bytes error(uint8_t version, uint8_t code);

// Collects frames from the host's bytes.
class Reader {
  public:
    enum class Result { Nothing, Frame, Damaged };
    Result put(uint8_t byte);
    const Frame& frame() const { return frame_; }
    bool partial() const { return !raw_.empty(); }
    void clear();

  private:
    Bytes raw_;
    bool escape_ = false;
    bool bad_ = false;
    Frame frame_;
};

}  // namespace ashwire

namespace hdlcwire {

Bytes frame(const Bytes& payload);

class Reader {
  public:
    enum class Result { Nothing, Frame, Damaged };
    Result put(uint8_t byte);
    const Bytes& frame() const { return frame_; }
    bool partial() const { return !raw_.empty(); }
    void clear();

  private:
    Bytes raw_;
    bool escape_ = false;
    Bytes frame_;
};

}  // namespace hdlcwire

}  // namespace sim
