/*
 * Builds and parses the board's line bytes for two separate framings, ASH and HDLC-lite. The
 * builders are stateless: checksum first, then escaping, then the flag. Each Reader takes one byte
 * at a time and carries the half-read frame and a pending escape from call to call; a flag byte
 * ends the frame and triggers the checks. After put() returns Frame, frame() keeps the contents
 * until the next good frame replaces them.
 */
#include "direct_codec.h"

#include <array>

namespace sim {
namespace ashwire {
namespace {

// CRC-CCITT, polynomial 0x1021 from 0xFFFF, by table.
const std::array<uint16_t, 256>& crcTable() {
    // Built on first use and kept. Entry i is the CRC register after byte i alone has been shifted
    // through it from zero, so entry 1 is 0x1021.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t r = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
            t[i] = r;
        }
        return t;
    }();
    return table;
}

uint16_t crcOf(const Bytes& b) {
    uint16_t c = 0xFFFF;
    for (uint8_t x : b) c = static_cast<uint16_t>((c << 8) ^ crcTable()[((c >> 8) ^ x) & 0xFF]);
    return c;
}

// The pseudo-random sequence DATA bytes are XORed with.
void scramble(Bytes& b, size_t from) {
    // XOR undoes itself, so the same call scrambles and unscrambles. The sequence restarts for
    // each frame and begins 0x42, 0x21, 0xA8, 0x54.
    uint8_t r = 0x42;
    for (size_t i = from; i < b.size(); ++i) {
        b[i] ^= r;
        r = static_cast<uint8_t>((r >> 1) ^ ((r & 1) ? 0xB8 : 0x00));
    }
}

bool special(uint8_t b) {
    switch (b) {
        case 0x7E: case 0x7D: case 0x11: case 0x13: case 0x18: case 0x1A:
            return true;
        default:
            return false;
    }
}

// The CRC goes on high byte first and before the escaping, so its own bytes are escaped too and
// cannot look like a flag.
Bytes wire(Bytes raw) {
    const uint16_t c = crcOf(raw);
    raw.push_back(static_cast<uint8_t>(c >> 8));
    raw.push_back(static_cast<uint8_t>(c));
    Bytes out;
    for (uint8_t b : raw) {
        if (special(b)) {
            out.push_back(0x7D);
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

}  // namespace

Bytes data(uint8_t frm, uint8_t ack_num, bool re_tx, const Bytes& ezsp) {
    // Frame number in bits 4 to 6, retransmit flag in bit 3, acknowledgement in bits 0 to 2: frm
    // 2, ack 5, resent gives 0x2D. The control byte stays unscrambled, hence the 1 below.
    Bytes raw{static_cast<uint8_t>((frm & 7) << 4 | (re_tx ? 8 : 0) | (ack_num & 7))};
    raw.insert(raw.end(), ezsp.begin(), ezsp.end());
    scramble(raw, 1);
    return wire(raw);
}

Bytes ack(uint8_t ack_num) { return wire({static_cast<uint8_t>(0x80 | (ack_num & 7))}); }
Bytes nak(uint8_t ack_num) { return wire({static_cast<uint8_t>(0xA0 | (ack_num & 7))}); }
Bytes rstack(uint8_t version, uint8_t code) { return wire({0xC1, version, code}); }
Bytes error(uint8_t version, uint8_t code) { return wire({0xC2, version, code}); }

void Reader::clear() {
    raw_.clear();
    escape_ = false;
    bad_ = false;
}

Reader::Result Reader::put(uint8_t byte) {
    if (byte == 0x1A) {  // cancel: the frame so far is void
        clear();
        return Result::Nothing;
    }
    if (byte == 0x18) {  // substitute: this frame is spoilt
        // Remembered until the next flag, which then reports the frame as damaged.
        bad_ = true;
        return Result::Nothing;
    }
    if (byte == 0x11 || byte == 0x13) return Result::Nothing;
    if (byte == 0x7D) {
        escape_ = true;
        return Result::Nothing;
    }
    if (byte != 0x7E) {
        // Holds at most 141 bytes; one more marks the frame bad, so a line without flags cannot
        // grow the buffer.
        if (raw_.size() > 140) bad_ = true; else raw_.push_back(escape_ ? byte ^ 0x20 : byte);
        escape_ = false;
        return Result::Nothing;
    }
    Bytes raw;
    // The state is reset before the checks, so the next frame starts afresh whatever the verdict
    // on this one.
    raw.swap(raw_);
    const bool bad = bad_;
    clear();
    // Two flags in a row enclose nothing and are no error.
    if (raw.empty() && !bad) return Result::Nothing;
    if (bad || raw.size() < 3) return Result::Damaged;
    const uint16_t got = static_cast<uint16_t>(raw[raw.size() - 2] << 8 | raw.back());
    raw.resize(raw.size() - 2);
    if (crcOf(raw) != got) return Result::Damaged;
    frame_.control = raw[0];
    // Only after the CRC check, because the CRC covers the scrambled bytes.
    if (frame_.isData()) scramble(raw, 1);
    frame_.body.assign(raw.begin() + 1, raw.end());
    return Result::Frame;
}

}  // namespace ashwire

namespace hdlcwire {
namespace {

uint16_t fcsStep(uint16_t f, uint8_t b) {
    f ^= b;
    // Works from the low bit up: 0x8408 is 0x1021 with its bits reversed.
    for (int k = 0; k < 8; ++k) f = static_cast<uint16_t>((f >> 1) ^ ((f & 1) ? 0x8408 : 0));
    return f;
}

void putEscaped(Bytes& out, uint8_t b) {
    if (b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13 || b == 0xF8) {
        out.push_back(0x7D);
        out.push_back(b ^ 0x20);
    } else {
        out.push_back(b);
    }
}

}  // namespace

Bytes frame(const Bytes& payload) {
    uint16_t f = 0xFFFF;
    for (uint8_t b : payload) f = fcsStep(f, b);
    // The complement of the checksum is sent, low byte first, unlike the CRC of the ASH frames.
    f = static_cast<uint16_t>(~f);
    Bytes out{0x7E};
    for (uint8_t b : payload) putEscaped(out, b);
    putEscaped(out, static_cast<uint8_t>(f & 0xFF));
    putEscaped(out, static_cast<uint8_t>(f >> 8));
    out.push_back(0x7E);
    return out;
}

void Reader::clear() {
    raw_.clear();
    escape_ = false;
}

Reader::Result Reader::put(uint8_t byte) {
    if (byte == 0x7D) {
        escape_ = true;
        return Result::Nothing;
    }
    if (byte != 0x7E) {
        // Bytes past 4096 are discarded; a buffer that reached the limit is reported as damaged at
        // the flag.
        if (raw_.size() < 4096) raw_.push_back(escape_ ? byte ^ 0x20 : byte);
        escape_ = false;
        return Result::Nothing;
    }
    Bytes raw;
    raw.swap(raw_);
    clear();
    if (raw.empty()) return Result::Nothing;
    if (raw.size() < 3 || raw.size() >= 4096) return Result::Damaged;
    uint16_t f = 0xFFFF;
    for (uint8_t b : raw) f = fcsStep(f, b);
    // Running the checksum over the payload and its own complemented checksum leaves this constant
    // when nothing changed on the way.
    if (f != 0xF0B8) return Result::Damaged;
    raw.resize(raw.size() - 2);
    frame_ = std::move(raw);
    return Result::Frame;
}

}  // namespace hdlcwire
}  // namespace sim
