/*
 * Turns a frame into escaped bytes between flags, and back one byte at a time. The FCS is computed
 * over the plain bytes and then escaped with them, so the reader undoes the escapes before it
 * checks. Reader gathers bytes until a flag, which alone decides the result and resets it for the
 * next frame.
 */
#include "direct/hdlc_lite.h"

namespace ulx::direct::hdlc {
namespace {

// Bytes a UART link may take as flow control or framing, and 0xF8 as Spinel's own encoders
// escape it.
bool escaped(uint8_t b) {
    return b == HDLC_FLAG || b == HDLC_ESCAPE || b == 0x11 || b == 0x13 || b == 0xF8;
}

// An escaped byte becomes two: 0x7E goes out as 0x7D 0x5E.
void put(Bytes& out, uint8_t b) {
    if (escaped(b)) {
        out.push_back(HDLC_ESCAPE);
        out.push_back(static_cast<uint8_t>(b ^ HDLC_FLIP));
    } else {
        out.push_back(b);
    }
}

}  // namespace

// Data may come in pieces by passing the last result back in; size 0 returns fcs unchanged.
uint16_t fcsUpdate(uint16_t fcs, const uint8_t* data, size_t size) {
    // Reflected polynomial 0x8408, bit by bit: a table buys nothing at a UART's speed.
    for (size_t i = 0; i < size; ++i) {
        fcs ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408)
                            : static_cast<uint16_t>(fcs >> 1);
    }
    return fcs;
}

uint16_t fcs(const uint8_t* data, size_t size) {
    return static_cast<uint16_t>(~fcsUpdate(FCS_INIT, data, size));
}

Bytes encodeFrame(ByteView frame) {
    Bytes out;
    // Room for two flags, two FCS bytes and some escapes. It is an estimate: the buffer grows if
    // more bytes need escaping.
    out.reserve(frame.size() + frame.size() / 8 + 6);
    out.push_back(HDLC_FLAG);
    for (uint8_t b : frame) put(out, b);
    const uint16_t f = fcs(frame.data(), frame.size());
    put(out, static_cast<uint8_t>(f & 0xFF));
    put(out, static_cast<uint8_t>(f >> 8));
    out.push_back(HDLC_FLAG);
    return out;
}

void Reader::clear() {
    buffer_.clear();
    escaped_ = false;
    overflow_ = false;
}

Reader::Event Reader::feed(uint8_t byte) {
    if (byte == HDLC_FLAG) {
        // Saved first because clear() resets it.
        const bool overflow = overflow_;
        Bytes got;
        got.swap(buffer_);
        clear();
        if (overflow) return Event::Malformed;
        if (got.empty()) return Event::None;  // flags back to back
        if (got.size() < 2) return Event::Malformed;
        // Running the FCS over the data and its own FCS gives a constant, so the two need not be
        // separated. 7E 00 00 7E passes as an empty frame.
        if (fcsUpdate(FCS_INIT, got.data(), got.size()) != FCS_GOOD) return Event::BadFcs;
        got.resize(got.size() - 2);
        frame_ = std::move(got);
        return Event::Frame;
    }
    if (byte == HDLC_ESCAPE) {
        escaped_ = true;
        return Event::None;
    }
    // After an overflow everything up to the next flag is skipped, and that flag reports Malformed
    // once.
    if (overflow_) return Event::None;
    if (escaped_) {
        byte ^= HDLC_FLIP;
        escaped_ = false;
    }
    // Counts unescaped bytes: 2048 of frame and 2 of FCS fit, and the 2051st overflows.
    if (buffer_.size() >= MAX_FRAME + 2) {
        overflow_ = true;
        buffer_.clear();
        return Event::None;
    }
    buffer_.push_back(byte);
    return Event::None;
}

}  // namespace ulx::direct::hdlc
