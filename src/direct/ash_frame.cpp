/*
 * Builds and reads ASH frames. On the way out a body is randomised if it is DATA, gets its control
 * byte and CRC, is stuffed, and is closed with a flag. On the way in, Reader::feed undoes the
 * stuffing byte by byte, and at a flag finish passes the collected bytes to decodeFrame, which
 * checks and unpacks them. Only Reader holds state; the encoders take frame numbers from the
 * caller and remember none.
 */
#include "direct/ash_frame.h"

#include "base/crc16.h"

namespace ulx::direct::ash {
namespace {

// Flipping bit 0x20 takes each of these six values out of the set (0x7E becomes 0x5E, 0x11 becomes
// 0x31), so an escaped byte is never mistaken for a control byte.
bool reserved(uint8_t b) {
    return b == ASH_FLAG || b == ASH_ESCAPE || b == ASH_XON || b == ASH_XOFF ||
           b == ASH_SUBSTITUTE || b == ASH_CANCEL;
}

// The smallest EZSP frame is its three-byte legacy header.
constexpr size_t kMinData = 3;

// DATA, ACK and NAK carry numbers in their low bits, so only the high bits are tested: 0x8B is an
// ACK. The reset and error kinds must match the whole byte, which makes 0xC5 Unknown.
FrameKind kindOf(uint8_t control) {
    if ((control & 0x80) == 0) return FrameKind::Data;
    if ((control & 0xE0) == 0x80) return FrameKind::Ack;
    if ((control & 0xE0) == 0xA0) return FrameKind::Nak;
    switch (control) {
        case CONTROL_RST:
            return FrameKind::Rst;
        case CONTROL_RSTACK:
            return FrameKind::RstAck;
        case CONTROL_ERROR:
            return FrameKind::Error;
        default:
            return FrameKind::Unknown;
    }
}

// Here body excludes the control byte and the CRC. An Unknown kind passes with up to MAX_DATA
// bytes, so decodeFrame can report Ok for it and callers must still look at the kind.
bool lengthFits(FrameKind kind, size_t body) {
    switch (kind) {
        case FrameKind::Data:
            return body >= kMinData && body <= MAX_DATA;
        case FrameKind::Ack:
        case FrameKind::Nak:
        case FrameKind::Rst:
            return body == 0;
        case FrameKind::RstAck:
        case FrameKind::Error:
            return body == 2;
        case FrameKind::Unknown:
            return body <= MAX_DATA;
    }
    return false;
}

}  // namespace

const char* resetCodeName(uint8_t code) {
    switch (code) {
        case RESET_UNKNOWN_REASON:
            return "RESET_UNKNOWN_REASON";
        case RESET_EXTERNAL:
            return "RESET_EXTERNAL";
        case RESET_POWER_ON:
            return "RESET_POWER_ON";
        case RESET_WATCHDOG:
            return "RESET_WATCHDOG";
        case RESET_ASSERT:
            return "RESET_ASSERT";
        case RESET_BOOTLOADER:
            return "RESET_BOOTLOADER";
        case RESET_SOFTWARE:
            return "RESET_SOFTWARE";
        case ERROR_EXCEEDED_MAXIMUM_ACK_TIMEOUT_COUNT:
            return "ERROR_EXCEEDED_MAXIMUM_ACK_TIMEOUT_COUNT";
        default:
            return nullptr;
    }
}

const char* frameKindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::Data:
            return "DATA";
        case FrameKind::Ack:
            return "ACK";
        case FrameKind::Nak:
            return "NAK";
        case FrameKind::Rst:
            return "RST";
        case FrameKind::RstAck:
            return "RSTACK";
        case FrameKind::Error:
            return "ERROR";
        case FrameKind::Unknown:
            break;
    }
    return "UNKNOWN";
}

uint16_t crc(const uint8_t* data, size_t size) { return calcSigmaCRC16(CRC_INIT, data, size); }

Bytes randomise(ByteView data) {
    Bytes out(data.begin(), data.end());
    uint8_t seed = LFSR_SEED;
    for (auto& b : out) {
        b ^= seed;
        // A set low bit is shifted out and mixes in the polynomial: 0x42 is even and gives 0x21,
        // which is odd and gives 0x10 ^ 0xB8 = 0xA8. The seed restarts on each call, so a frame
        // can be decoded without those before it.
        seed = (seed & 1) ? static_cast<uint8_t>((seed >> 1) ^ LFSR_POLY)
                          : static_cast<uint8_t>(seed >> 1);
    }
    return out;
}

Bytes stuff(ByteView data) {
    Bytes out;
    // Room for a quarter of the bytes being escaped and for the flag encodeFrame adds. This is
    // only an estimate: if every byte is reserved the output doubles and the buffer grows.
    out.reserve(data.size() + data.size() / 4 + 1);
    for (uint8_t b : data) {
        if (reserved(b)) {
            out.push_back(ASH_ESCAPE);
            out.push_back(static_cast<uint8_t>(b ^ ASH_FLIP));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// Numbers are cut to three bits, so 8 is sent as 0, and the top bit stays clear, which marks DATA.
// Frame 2, acknowledging 3, retransmitted, gives 0x20 | 0x08 | 0x03 = 0x2B.
uint8_t dataControl(uint8_t frm_num, uint8_t ack_num, bool re_tx) {
    return static_cast<uint8_t>(((frm_num & 7) << 4) | (re_tx ? 0x08 : 0) | (ack_num & 7));
}

uint8_t ackControl(uint8_t ack_num, bool n_rdy) {
    return static_cast<uint8_t>(0x80 | (n_rdy ? 0x08 : 0) | (ack_num & 7));
}

uint8_t nakControl(uint8_t ack_num, bool n_rdy) {
    return static_cast<uint8_t>(0xA0 | (n_rdy ? 0x08 : 0) | (ack_num & 7));
}

// The order is fixed: the CRC covers the control byte and body before stuffing, its own two bytes
// are then stuffed with the rest, and the flag comes last, because stuffing would escape it.
Bytes encodeFrame(uint8_t control, ByteView body) {
    Bytes raw;
    raw.reserve(body.size() + 3);
    raw.push_back(control);
    raw.insert(raw.end(), body.begin(), body.end());
    const uint16_t c = crc(raw.data(), raw.size());
    raw.push_back(static_cast<uint8_t>(c >> 8));
    raw.push_back(static_cast<uint8_t>(c & 0xFF));
    Bytes out = stuff({raw.data(), raw.size()});
    out.push_back(ASH_FLAG);
    return out;
}

// Only the EZSP bytes are randomised. The control byte stays plain, since decodeFrame needs it to
// tell whether the body is randomised at all.
Bytes encodeData(uint8_t frm_num, uint8_t ack_num, bool re_tx, ByteView ezsp) {
    const Bytes body = randomise(ezsp);
    return encodeFrame(dataControl(frm_num, ack_num, re_tx), {body.data(), body.size()});
}

Bytes encodeAck(uint8_t ack_num, bool n_rdy) { return encodeFrame(ackControl(ack_num, n_rdy), {}); }

Bytes encodeNak(uint8_t ack_num, bool n_rdy) { return encodeFrame(nakControl(ack_num, n_rdy), {}); }

Bytes encodeRst() {
    // The cancel byte is put in front of the finished frame; passed through encodeFrame it would
    // be escaped and lose its effect.
    Bytes out{ASH_CANCEL};
    const Bytes frame = encodeFrame(CONTROL_RST, {});
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

Bytes encodeRstAck(uint8_t version, uint8_t reset_code) {
    const uint8_t body[] = {version, reset_code};
    return encodeFrame(CONTROL_RSTACK, {body, 2});
}

Bytes encodeError(uint8_t version, uint8_t error_code) {
    const uint8_t body[] = {version, error_code};
    return encodeFrame(CONTROL_ERROR, {body, 2});
}

// Checks size, then CRC, then length, and fills the numbers and data only when all three pass.
// After a failure, control and kind are merely what the first byte claims.
Decoded decodeFrame(ByteView unstuffed) {
    Decoded out;
    if (unstuffed.size() < 3) {
        out.status = DecodeStatus::TooShort;
        if (!unstuffed.empty()) {
            out.frame.control = unstuffed[0];
            out.frame.kind = kindOf(unstuffed[0]);
        }
        return out;
    }
    Frame& f = out.frame;
    f.control = unstuffed[0];
    f.kind = kindOf(f.control);
    // Three bytes are overhead. In a six-byte frame the body is 3, the CRC sits at indexes 4 and
    // 5, and it is computed over the first four bytes.
    const size_t body = unstuffed.size() - 3;
    const uint16_t got = static_cast<uint16_t>((unstuffed[body + 1] << 8) | unstuffed[body + 2]);
    if (crc(unstuffed.data(), body + 1) != got) {
        out.status = DecodeStatus::BadCrc;
        return out;
    }
    if (!lengthFits(f.kind, body)) {
        out.status = DecodeStatus::BadLength;
        return out;
    }
    const ByteView data{unstuffed.data() + 1, body};
    switch (f.kind) {
        case FrameKind::Data:
            f.frm_num = (f.control >> 4) & 7;
            f.re_tx = (f.control & 0x08) != 0;
            f.ack_num = f.control & 7;
            f.data = randomise(data);
            break;
        case FrameKind::Ack:
        case FrameKind::Nak:
            f.n_rdy = (f.control & 0x08) != 0;
            f.ack_num = f.control & 7;
            break;
        default:
            // These bodies are sent without randomisation and are copied as they are.
            f.data = data.bytes();
            break;
    }
    out.status = DecodeStatus::Ok;
    return out;
}

// Leaves frame_ alone, so the last decoded frame can still be read through frame() after a reset.
void Reader::clear() {
    buffer_.clear();
    escaped_ = false;
    spoiled_ = false;
    overflow_ = false;
}

Reader::Event Reader::finish() {
    // The flags and bytes are taken out before clear(), so the reader is ready for the next frame
    // whatever becomes of this one.
    const bool spoiled = spoiled_;
    const bool overflow = overflow_;
    Bytes frame;
    frame.swap(buffer_);
    clear();
    if (frame.empty() && !spoiled && !overflow) return Event::None;  // flags back to back
    // A substitute byte outranks overflow. In both cases nothing is decoded and frame() keeps its
    // earlier content.
    if (spoiled) return Event::Spoiled;
    if (overflow) return Event::Malformed;
    Decoded d = decodeFrame({frame.data(), frame.size()});
    // Stored before the status is looked at, so that a frame with a bad CRC also replaces the
    // previous one.
    frame_ = std::move(d.frame);
    switch (d.status) {
        case DecodeStatus::Ok:
            return Event::Frame;
        case DecodeStatus::BadCrc:
            return Event::BadCrc;
        case DecodeStatus::TooShort:
        case DecodeStatus::BadLength:
            break;
    }
    return Event::Malformed;
}

// Raw control bytes are handled first, before any escape is undone. A data byte restored to 0x7E
// therefore goes into the buffer and does not end the frame.
Reader::Event Reader::feed(uint8_t byte) {
    switch (byte) {
        case ASH_FLAG:
            return finish();
        case ASH_CANCEL:
            clear();
            return Event::None;
        case ASH_SUBSTITUTE:
            spoiled_ = true;
            return Event::None;
        case ASH_XON:
        case ASH_XOFF:
            // A pending escape survives flow control: 0x7D, 0x11, 0x5E still yields 0x7E.
            return Event::None;
        case ASH_ESCAPE:
            escaped_ = true;
            return Event::None;
        default:
            break;
    }
    if (overflow_) return Event::None;
    if (escaped_) {
        byte ^= ASH_FLIP;
        escaped_ = false;
    }
    // The buffer holds up to 131 unstuffed bytes. One more empties it and sets overflow_, and
    // later data is ignored until a flag reports Malformed or a cancel byte clears the state.
    if (buffer_.size() >= MAX_FRAME) {
        overflow_ = true;
        buffer_.clear();
        return Event::None;
    }
    buffer_.push_back(byte);
    return Event::None;
}

}  // namespace ulx::direct::ash
