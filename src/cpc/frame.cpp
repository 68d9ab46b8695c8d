/*
 * Turns payloads into checksummed, optionally encrypted frames, and turns received bytes back into
 * payloads. On the way out, buildFrame fixes the length and control byte, seals the data if the
 * endpoint and session call for it, and lets finishFrame add the checksums. On the way in,
 * FrameReceiver calls huntFrame to find a whole frame and passes it to decodeFrame, which undoes
 * those steps in reverse. Both directions share the endpoint record, whose counters feed the
 * nonces, so each frame must be built or decoded once and in order.
 */
#include "cpc/frame.h"

#include "base/crc16.h"
#include "base/crypto.h"

namespace ulx::cpc {
namespace {

constexpr size_t kMaxLengthField = 0xFFFF;
// A non-supervisory frame carries at least 4 bytes of payload and its 2-byte FCS.
constexpr size_t kMinPayloadWithFcs = 6;

void appendCrc(Bytes& out, const uint8_t* data, size_t size) {
    appendInt(out, calcSigmaCRC16(0, data, size), 2);
}

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(ulx_costruct_int(p, 2, 2)); }

// The 12 bytes are 1 for the endpoint, 7 for the session id and 4 for the counter. The endpoint
// byte keeps nonces apart when two endpoints reach the same count under one key.
Bytes nonce(uint8_t endpoint, const Bytes& session_id, uint32_t counter) {
    Bytes out;
    out.reserve(crypto::kGcmNonceSize);
    out.push_back(endpoint);
    out.insert(out.end(), session_id.begin(), session_id.end());
    // Pads or cuts the session id to 7 bytes, so the counter starts at offset 8 whatever length
    // was stored.
    out.resize(1 + SLI_SECURITY_SESSION_ID_SIZE, 0);
    appendInt(out, counter, 4);
    return out;
}

}  // namespace

EndpointRecord makeEndpointRecord(uint8_t endpoint) {
    EndpointRecord ep;
    ep.endpoint = endpoint;
    ep.secutity_must = endpoint != SL_CPC_ENDPOINT_SECURITY;
    return ep;
}

// Setting bit 31 turns count 5 into 0x80000005, while rxNonce would give 0x00000005, so the two
// directions differ even if both session ids were equal.
Bytes txNonce(uint8_t endpoint, const SessionRecord& session, uint64_t frame_counter_tx) {
    const uint32_t counter = static_cast<uint32_t>(frame_counter_tx) |
                             SLI_SECURITY_NONCE_FRAME_COUNTER_PRIMARY_ENCRYPT_BITMASK;
    return nonce(endpoint, session.nonce_primary_session_id, counter);
}

Bytes rxNonce(uint8_t endpoint, const SessionRecord& session, uint64_t frame_counter_rx) {
    return nonce(endpoint, session.nonce_secondary_session_id,
                 static_cast<uint32_t>(frame_counter_rx));
}

// Clears the low three control bits, so 0x3B is authenticated as 0x38. The sending side needs no
// such step, because buildFrame leaves those bits 0 in an I-frame.
Bytes rxAad(const uint8_t* header) {
    Bytes aad(header, header + SLI_CPC_HDLC_HEADER_SIZE);
    aad[SLI_CPC_HDLC_CONTROL_POS] &= static_cast<uint8_t>(~SLI_CPC_HDLC_CONTROL_ACK_MASK);
    return aad;
}

Bytes frameHeader(uint8_t endpoint, size_t length, uint8_t control) {
    Bytes header{SLI_CPC_HDLC_FLAG_VAL, endpoint};
    appendInt(header, length, 2);
    header.push_back(control);
    return header;
}

// The payload checksum covers the bytes as sent, which for an encrypted frame means ciphertext and
// tag. That is why decodeFrame can check it before decrypting.
Bytes finishFrame(const Bytes& header, const Bytes& payload, bool with_fcs) {
    Bytes frame;
    frame.reserve(SLI_CPC_HDLC_HEADER_RAW_SIZE + payload.size() + SLI_CPC_HDLC_FCS_SIZE);
    frame.insert(frame.end(), header.begin(), header.end());
    appendCrc(frame, header.data(), header.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (with_fcs) appendCrc(frame, payload.data(), payload.size());
    return frame;
}

Bytes buildFrame(uint8_t type, const Bytes& data, EndpointRecord& ep,
                 const SessionRecord* session) {
    const bool supervisory = type == SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY;
    const bool information = type == SLI_CPC_HDLC_FRAME_TYPE_INFORMATION;
    const bool encrypt = information && encrypts(ep, session);

    // The length field counts tag and FCS but not the header: 10 bytes of data encrypt to a length
    // of 10 + 2 + 8 = 20. Both refusals below come before any change to ep, so a refused frame
    // spends no sequence number.
    size_t length = data.size();
    if (!supervisory) length += SLI_CPC_HDLC_FCS_SIZE;
    if (encrypt) length += SLI_SECURITY_TAG_LENGTH_BYTES;
    // A payload that does not fit the length field cannot be framed at all.
    if (length > kMaxLengthField) return {};
    // A repeated nonce would give the key stream away: no frame rather than that one.
    if (encrypt && ep.frame_counter_tx >= SLI_SECURITY_FRAME_COUNTER_TX_LIMIT) return {};

    // Worked values with seq_info 3: an I-frame on the system endpoint gets 0x08 + 0x30 = 0x38,
    // and a supervisory frame gets 0x80 + 3 = 0x83. An unnumbered frame gets 0xC4 whatever the
    // sequence.
    uint8_t control = static_cast<uint8_t>(type << SLI_CPC_HDLC_CONTROL_FRAME_TYPE_SHIFT);
    if (supervisory) {
        control |= ep.seq_info & SLI_CPC_HDLC_CONTROL_ACK_MASK;
    } else if (information) {
        if (ep.endpoint == SL_CPC_ENDPOINT_SYSTEM) control |= SLI_CPC_HDLC_CONTROL_POLL_FINAL;
        control |= static_cast<uint8_t>((ep.seq_info & 0x07) << SLI_CPC_HDLC_CONTROL_SEQ_SHIFT);
        // Wraps from 7 to 0. The number is used up by building, not by sending, so building the
        // same data again yields a different frame.
        ep.seq_info = static_cast<uint8_t>((ep.seq_info + 1) % 8);
    } else if (type == SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED) {
        control |= SLI_CPC_HDLC_CONTROL_UNNUMBERED_TYPE_POLL_FINAL;
    }

    // The header must be final before sealing, since it is authenticated along with the data;
    // changing a byte of it afterwards would make the tag fail.
    const Bytes header = frameHeader(ep.endpoint, length, control);
    std::optional<Bytes> sealed;
    if (encrypt) {
        const Bytes iv = txNonce(ep.endpoint, *session, ep.frame_counter_tx);
        // Advanced before the cipher runs, so a failed encryption cannot lead to the same nonce
        // being used again.
        ep.frame_counter_tx += 1;
        sealed = crypto::aes256GcmEncrypt(session->tmp_session_key, iv, header, data,
                                          SLI_SECURITY_TAG_LENGTH_BYTES);
        if (!sealed) return {};
    }
    return finishFrame(header, encrypt ? *sealed : data, !supervisory);
}

// Reads bytes 2 and 3 of the header. A length field of 20 gives 27 bytes in all.
size_t expectedFrameSize(const uint8_t* header) {
    return static_cast<size_t>(readLe16(header + SLI_CPC_HDLC_LENGTH_POS)) +
           SLI_CPC_HDLC_HEADER_RAW_SIZE;
}

bool headerChecksumValid(const uint8_t* header) {
    return calcSigmaCRC16(0, header, SLI_CPC_HDLC_HEADER_SIZE) ==
           readLe16(header + SLI_CPC_HDLC_HCS_POS);
}

// While more bytes are needed, pos rests on the flag, so the caller can append to the buffer and
// call again. With 3 bytes from the flag on, need is 4; once those 7 are good and announce a
// length of 20, need becomes 20.
Hunt huntFrame(const uint8_t* buf, size_t size, size_t& pos) {
    Hunt h;
    while (pos < size && buf[pos] != SLI_CPC_HDLC_FLAG_VAL) ++pos;
    if (pos >= size) {
        pos = size;
        h.need = 1;
        return h;
    }
    const size_t have = size - pos;
    if (have < SLI_CPC_HDLC_HEADER_RAW_SIZE) {
        h.need = SLI_CPC_HDLC_HEADER_RAW_SIZE - have;
        return h;
    }
    if (!headerChecksumValid(buf + pos)) {
        // Steps over the flag alone, because the true start may lie among the bytes just taken for
        // a header.
        ++pos;
        h.step = HuntStep::BAD_HEADER;
        return h;
    }
    const size_t expected = expectedFrameSize(buf + pos);
    if (have < expected) {
        h.need = expected - have;
        return h;
    }
    h.step = HuntStep::FRAME;
    h.size = expected;
    return h;
}

ReceivedFrame decodeFrame(const Bytes& frame, EndpointRecord& awaited,
                          const SessionRecord* session) {
    ReceivedFrame rec;
    rec.raw = frame;
    if (frame.size() < SLI_CPC_HDLC_HEADER_RAW_SIZE) {
        rec.status = CpcStatus::STATUS_WRONG_LEN;
        return rec;
    }
    if (!headerChecksumValid(frame.data())) {
        rec.status = CpcStatus::STATUS_INVALID_CRC_HEADER;
        return rec;
    }
    rec.cpc_header = Bytes(frame.begin(), frame.begin() + SLI_CPC_HDLC_HEADER_RAW_SIZE);
    rec.cpc_endpoint = frame[SLI_CPC_HDLC_ADDRESS_POS];
    rec.cpc_payload = Bytes(frame.begin() + SLI_CPC_HDLC_HEADER_RAW_SIZE, frame.end());
    // A reference into rec, so trimming the FCS and replacing ciphertext with plain text change
    // the result itself. After a failed decryption the caller still finds the ciphertext there.
    Bytes& payload = *rec.cpc_payload;

    // Checked before decryption, so a frame for another endpoint leaves the awaited receive
    // counter alone.
    if (*rec.cpc_endpoint != awaited.endpoint) {
        rec.status = CpcStatus::STATUS_INVALID_ENDPOINT;
        return rec;
    }

    // Sequence numbers 4 to 7 reach into the type bits: sequence 5 gives 0x50, which shifts down
    // to 1 and is taken as an I-frame.
    uint8_t type = frame[SLI_CPC_HDLC_CONTROL_POS] >> SLI_CPC_HDLC_CONTROL_FRAME_TYPE_SHIFT;
    if (type == 1) type = SLI_CPC_HDLC_FRAME_TYPE_INFORMATION;  // bit 6 is part of the sequence

    if (type != SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY) {
        if (payload.size() < kMinPayloadWithFcs) {
            rec.status = CpcStatus::STATUS_WRONG_LEN_PAYLOAD;
            return rec;
        }
        const size_t body = payload.size() - SLI_CPC_HDLC_FCS_SIZE;
        if (calcSigmaCRC16(0, payload.data(), body) != readLe16(payload.data() + body)) {
            rec.status = CpcStatus::STATUS_INVALID_CRC;
            return rec;
        }
        payload.resize(body);
    }

    if (type == SLI_CPC_HDLC_FRAME_TYPE_INFORMATION && encrypts(awaited, session)) {
        // Too short to hold a tag, so decoding stops here without spending a counter value.
        if (payload.size() < SLI_SECURITY_TAG_LENGTH_BYTES) {
            rec.status = CpcStatus::STATUS_INVALID_SECURITY_TAG;
            return rec;
        }
        const Bytes iv = rxNonce(awaited.endpoint, *session, awaited.frame_counter_rx);
        // The counter value is spent even when the tag then fails to verify.
        awaited.frame_counter_rx += 1;
        auto plain = crypto::aes256GcmDecrypt(session->tmp_session_key, iv, rxAad(frame.data()),
                                              payload, SLI_SECURITY_TAG_LENGTH_BYTES);
        if (!plain) {
            rec.status = CpcStatus::STATUS_INVALID_SECURITY_AES;
            return rec;
        }
        payload = std::move(*plain);
    }
    rec.status = CpcStatus::STATUS_SUCCESS;
    return rec;
}

}  // namespace ulx::cpc
