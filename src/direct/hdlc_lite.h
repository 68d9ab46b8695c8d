// HDLC-lite as Spinel co-processors frame their messages on a UART: each frame is its bytes
// and an FCS-16 (RFC 1662, low byte first), escaped and closed by a flag. Pure functions and a
// byte-at-a-time reader; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace ulx::direct::hdlc {

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_FLIP = 0x20;
constexpr uint16_t FCS_INIT = 0xFFFF;
// What the FCS of a frame with its own FCS appended comes to (RFC 1662).
constexpr uint16_t FCS_GOOD = 0xF0B8;
// A Spinel frame carries at most a flash write and its header; anything longer is noise.
constexpr size_t MAX_FRAME = 2048;

// The running FCS over data, from fcs (FCS_INIT for a new frame); not complemented.
uint16_t fcsUpdate(uint16_t fcs, const uint8_t* data, size_t size);
// The FCS a frame carries: the running FCS complemented.
uint16_t fcs(const uint8_t* data, size_t size);

// Flag, the escaped frame and FCS, flag. The leading flag ends any noise before the frame.
Bytes encodeFrame(ByteView frame);

class Reader {
  public:
    enum class Event {
        None,      // the byte did not end a frame
        Frame,     // a good frame: frame()
        BadFcs,    // a frame whose FCS is wrong
        Malformed, // shorter than its FCS, or longer than the largest frame
    };
    Event feed(uint8_t byte);
    const Bytes& frame() const { return frame_; }
    bool partial() const { return !buffer_.empty() || escaped_ || overflow_; }
    void clear();

  private:
    Bytes buffer_;
    Bytes frame_;
    bool escaped_ = false;
    bool overflow_ = false;
};

}  // namespace ulx::direct::hdlc
