/*
 * Checks the CPC framing code byte by byte, without a link or a board. Frames are built from an
 * endpoint record and an optional session, then compared with fixed bytes or opened with the test
 * helpers, while received frames go through decodeFrame and are judged by status and extracted
 * parts. The endpoint record is the state that matters: building moves its send sequence and
 * transmit counter, and decoding moves its receive counter. For that reason the order of calls
 * inside a test is significant, and cases that must not affect one another start from a new
 * record.
 */
#include "cpc/frame.h"

#include <gtest/gtest.h>

#include "base/crc16.h"
#include "base/crypto.h"
#include "cpc_test_util.h"

namespace {

using namespace ulx::cpc;
using cpctest::hex;
using ulx::Bytes;

// Fixed key and session ids keep the expected nonces predictable. The two ids differ, so using the
// wrong direction's id shows up in the bytes. Each id is 7 bytes, which with one endpoint byte and
// a 4-byte counter makes a 12-byte nonce.
SessionRecord testSession() {
    SessionRecord s;
    s.tmp_session_key = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    s.nonce_primary_session_id = hex("A1A2A3A4A5A6A7");
    s.nonce_secondary_session_id = hex("B1B2B3B4B5B6B7");
    return s;
}

TEST(CpcCrc, PublishedCheckValueAndEmpty) {
    const std::string check = "123456789";
    EXPECT_EQ(ulx::calcSigmaCRC16(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0x31C3);
    // With a zero length the data pointer may be null and the starting value comes back unchanged.
    EXPECT_EQ(ulx::calcSigmaCRC16(0, nullptr, 0), 0x0000);
}

TEST(CpcFrameBuild, WorkedExamples) {
    EndpointRecord zb = makeEndpointRecord(SL_CPC_ENDPOINT_ZIGBEE);
    zb.seq_info = 3;
    // The control byte carries the record's current sequence in its low bits: 0x80 | 3 gives 0x83.
    // With no payload the length field is 0 and no FCS follows the header checksum.
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, zb, nullptr),
              hex("14 05 00 00 83 F2 90"));
    EXPECT_EQ(zb.seq_info, 3);  // an S-frame does not move the sequence

    EndpointRecord sys = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    // The length field is little-endian and counts the FCS as well as the payload: 4 + 2 = 6, sent
    // as 06 00.
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED, hex("01 00 00 00"), sys, nullptr),
              hex("14 00 06 00 C4 34 A6 01 00 00 00 B4 76"));
    // A U-frame leaves the sequence alone too, so the I-frame below still starts at 0.
    EXPECT_EQ(sys.seq_info, 0);

    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, hex("02 00 04 00 01 00 00 00"), sys,
                         nullptr),
              hex("14 00 0A 00 08 95 CB 02 00 04 00 01 00 00 00 B3 FF"));
    EXPECT_EQ(sys.seq_info, 1);

    // Same record as the frame before, so the sequence is now 1 and the control byte becomes 0x08
    // | 1 << 4 = 0x18. The length is 9 + 2 = 0x0B.
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, hex("03 01 05 00 0C 10 00 00 05"),
                         sys, nullptr),
              hex("14 00 0B 00 18 94 EE 03 01 05 00 0C 10 00 00 05 19 D3"));
}

// Nine frames take the 3-bit sequence once round and one step further. Two records are advanced
// side by side to show that each endpoint keeps its own count.
TEST(CpcFrameBuild, ControlBytesAndSequenceWrap) {
    EndpointRecord sys = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    EndpointRecord th = makeEndpointRecord(SL_CPC_ENDPOINT_15_4);
    for (int i = 0; i < 9; ++i) {
        const Bytes a = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, {0xAA}, sys, nullptr);
        const Bytes b = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, {0xAA}, th, nullptr);
        // On endpoint 0 an I-frame also has bit 3 set; on the other endpoint it does not. For i =
        // 7 the two bytes are 0x78 and 0x70, and for i = 8 they are back to 0x08 and 0x00.
        EXPECT_EQ(a[4], static_cast<uint8_t>(0x08 | ((i % 8) << 4)));
        EXPECT_EQ(b[4], static_cast<uint8_t>((i % 8) << 4));
    }
    EXPECT_EQ(sys.seq_info, 1);
    const Bytes s = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, th, nullptr);
    EXPECT_EQ(s.size(), 7u);
    // The nine I-frames left this record at 9 mod 8 = 1, which the S-frame reports in its low
    // bits.
    EXPECT_EQ(s[4], 0x81);
    const Bytes u = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED, {0x01}, th, nullptr);
    EXPECT_EQ(u[4], 0xC4);
}

// Starts at the last usable transmit counter so that one build succeeds and the next must be
// refused.
TEST(CpcFrameBuild, EncryptedFrameLayoutNonceAndCounter) {
    const SessionRecord s = testSession();
    EndpointRecord zb = makeEndpointRecord(SL_CPC_ENDPOINT_ZIGBEE);
    zb.frame_counter_tx = 0x7FFF'FFFFull;  // the last counter value with a nonce of its own
    const Bytes data = hex("00 01 02 03 04");
    const Bytes frame = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, data, zb, &s);
    // Header, ciphertext of the same length as the data, 8-byte tag and FCS: 7 + 5 + 8 + 2 = 22.
    // This has to be an ASSERT, because the indexing and iterator arithmetic below rely on the
    // size.
    ASSERT_EQ(frame.size(), 7 + data.size() + 8 + 2);
    EXPECT_EQ(frame[2], data.size() + 8 + 2);
    EXPECT_EQ(zb.frame_counter_tx, 0x8000'0000ull);
    // The nonce is the endpoint, the primary session id and the counter in little-endian order.
    // 0x7FFFFFFF with bit 31 set becomes 0xFFFFFFFF.
    EXPECT_EQ(txNonce(5, s, 0x7FFF'FFFFull), hex("05 A1A2A3A4A5A6A7 FF FF FF FF"));
    // The nonce carries the low 32 bits, bit 31 set: counter 2^31 + 5 would repeat 5's nonce.
    EXPECT_EQ(txNonce(5, s, 0x8000'0005ull), txNonce(5, s, 5));
    // The FCS covers ciphertext and tag.
    const Bytes sealed(frame.begin() + 7, frame.end() - 2);
    // The FCS is stored low byte first, so the last byte of the frame is the high half.
    EXPECT_EQ(ulx::calcSigmaCRC16(0, sealed), frame[frame.size() - 2] | frame.back() << 8);
    // Opened with the counter value from before the build, since the record is advanced once the
    // frame is sealed.
    EXPECT_EQ(cpctest::decryptToolFrame(frame, s.tmp_session_key, s.nonce_primary_session_id,
                                        0x7FFF'FFFFu),
              data);
    // The next frame would reuse a nonce: it is refused and the record stays as it was.
    const EndpointRecord before = zb;
    // Refusal is reported as an empty frame, so a caller has to test for that before sending.
    EXPECT_TRUE(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, data, zb, &s).empty());
    EXPECT_EQ(zb.frame_counter_tx, before.frame_counter_tx);
    EXPECT_EQ(zb.seq_info, before.seq_info);
    // S-frames are never encrypted and still go out.
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, zb, &s).size(), 7u);

    // Endpoint 1 is never encrypted; S- and U-frames never are.
    EndpointRecord sec = makeEndpointRecord(SL_CPC_ENDPOINT_SECURITY);
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, data, sec, &s).size(),
              7 + data.size() + 2);
    EndpointRecord sys = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED, hex("01 00 00 00"), sys, &s),
              hex("14 00 06 00 C4 34 A6 01 00 00 00 B4 76"));
    EXPECT_EQ(buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, sys, &s).size(), 7u);
    // Frames sent in clear use no nonce, so the transmit counter must not move even though a
    // session was supplied.
    EXPECT_EQ(sys.frame_counter_tx, 0u);
}

TEST(CpcFrameDecode, WorkedReplyDecodes) {
    EndpointRecord sys = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    const Bytes env = hex("06 01 05 00 0C 10 00 00 05");
    const Bytes frame = cpctest::iFrame(0, 1, env);
    const ReceivedFrame r = decodeFrame(frame, sys, nullptr);
    EXPECT_EQ(r.status, CpcStatus::STATUS_SUCCESS);
    EXPECT_EQ(r.raw, frame);
    EXPECT_EQ(r.cpc_header, Bytes(frame.begin(), frame.begin() + 7));
    EXPECT_EQ(r.cpc_endpoint, 0);
    // On success the two FCS bytes have been removed, leaving just the data that was framed.
    EXPECT_EQ(r.cpc_payload, env);
}

// One row of the decode table: a frame, the endpoint the receiver expects, and the first check
// that should stop it.
struct DecodeCase {
    const char* name;
    uint8_t awaited;
    bool with_session;
    Bytes frame;
    CpcStatus status;
    // Frames rejected at or before the FCS check still count its two bytes, so 4 data bytes give
    // 6. Once an I- or U-frame passes that check they are gone, and 4 bytes give 4. An S-frame
    // keeps them: 3 bytes give 5.
    size_t payload_size;  // when the payload is present
};

class CpcFrameDecodeOrder : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CpcFrameDecodeOrder, FirstFailedCheckWins) {
    const DecodeCase& c = GetParam();
    const SessionRecord s = testSession();
    EndpointRecord ep = makeEndpointRecord(c.awaited);
    const ReceivedFrame r = decodeFrame(c.frame, ep, c.with_session ? &s : nullptr);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.raw, c.frame);
    // A bad header checksum is the one outcome in this table that yields no payload. The other
    // failures still hand back the bytes, and ASSERT_TRUE guards the dereference below.
    if (c.status == CpcStatus::STATUS_INVALID_CRC_HEADER) {
        EXPECT_FALSE(r.cpc_payload);
    } else {
        ASSERT_TRUE(r.cpc_payload);
        EXPECT_EQ(r.cpc_payload->size(), c.payload_size) << c.name;
    }
}

// Takes the frame by value and inverts the first header checksum byte, leaving the fields it
// protects intact.
Bytes withBadHcs(Bytes f) {
    f[5] ^= 0xFF;
    return f;
}
// Inverts the last byte, so the header still passes and just the payload checksum fails.
Bytes withBadFcs(Bytes f) {
    f.back() ^= 0xFF;
    return f;
}

// Several rows break two checks at once to pin down the order. The "short" row has 3 + 2 = 5
// payload bytes and a bad FCS, yet must report the length; with 4 + 2 = 6 bytes the "fcs" row gets
// as far as the checksum.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpcFrameDecodeOrder,
    ::testing::Values(
        // HCS before endpoint, endpoint before FCS, size before FCS.
        DecodeCase{"hcs", 0, false, withBadHcs(cpctest::iFrame(5, 0, hex("01 02 03 04"))),
                   CpcStatus::STATUS_INVALID_CRC_HEADER, 0},
        DecodeCase{"endpoint", 0, false, withBadFcs(cpctest::iFrame(5, 0, hex("01 02 03 04"))),
                   CpcStatus::STATUS_INVALID_ENDPOINT, 6},
        DecodeCase{"short", 5, false, withBadFcs(cpctest::iFrame(5, 0, hex("01 02 03"))),
                   CpcStatus::STATUS_WRONG_LEN_PAYLOAD, 5},
        DecodeCase{"fcs", 5, false, withBadFcs(cpctest::iFrame(5, 0, hex("01 02 03 04"))),
                   CpcStatus::STATUS_INVALID_CRC, 6},
        DecodeCase{"u-short", 0, false, cpctest::frameOf(0, 0xC4, hex("01")),
                   CpcStatus::STATUS_WRONG_LEN_PAYLOAD, 3},
        // An S-frame with a payload keeps it, unchecked.
        DecodeCase{"s-payload", 5, false, cpctest::frameOf(5, 0x81, hex("AA BB CC")),
                   CpcStatus::STATUS_SUCCESS, 5},
        // Encrypted: fewer than 8 bytes cannot hold the tag.
        DecodeCase{"tag", 5, true, cpctest::iFrame(5, 0, hex("01 02 03 04 05 06 07")),
                   CpcStatus::STATUS_INVALID_SECURITY_TAG, 7},
        DecodeCase{"aes", 5, true, cpctest::iFrame(5, 0, hex("01 02 03 04 05 06 07 08 09")),
                   CpcStatus::STATUS_INVALID_SECURITY_AES, 9},
        // Control 0x40-0x7F is an I-frame too, so it is decrypted.
        DecodeCase{"i-high-seq", 12, true,
                   cpctest::frameOf(12, 0x50, hex("01 02 03 04 05 06 07 08 09")),
                   CpcStatus::STATUS_INVALID_SECURITY_AES, 9},
        // Endpoint 1 and S-/U-frames are never decrypted.
        DecodeCase{"security-clear", 1, true, cpctest::iFrame(1, 0, hex("01 02 03 04")),
                   CpcStatus::STATUS_SUCCESS, 4},
        DecodeCase{"u-clear", 0, true, cpctest::frameOf(0, 0xC4, hex("01 00 00 00")),
                   CpcStatus::STATUS_SUCCESS, 4},
        DecodeCase{"s-clear", 0, true, cpctest::sFrame(0, 1), CpcStatus::STATUS_SUCCESS, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "u-short"
        // is registered as "u_short".
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

// The receive counter is never sent in the frame, so both sides must count alike. One record is
// used throughout because each step depends on the counter left by the previous one.
TEST(CpcFrameDecode, DecryptsSecondaryFrameAndCountsEvenFailures) {
    const SessionRecord s = testSession();
    EndpointRecord th = makeEndpointRecord(SL_CPC_ENDPOINT_15_4);
    const Bytes plain = hex("00 03 81 06 00");
    // The secondary sets ack bits in the control byte; they are not authenticated.
    const Bytes good = cpctest::encryptedFrameOf(12, 0x13, plain, s.tmp_session_key,
                                                 s.nonce_secondary_session_id, 0);
    ReceivedFrame r = decodeFrame(good, th, &s);
    EXPECT_EQ(r.status, CpcStatus::STATUS_SUCCESS);
    EXPECT_EQ(r.cpc_payload, plain);
    EXPECT_EQ(th.frame_counter_rx, 1u);

    // The same frame again: the counter has moved on, so the nonce no longer matches.
    r = decodeFrame(good, th, &s);
    EXPECT_EQ(r.status, CpcStatus::STATUS_INVALID_SECURITY_AES);
    // A failed decryption uses up a counter value as well, which is why the next good frame is
    // sealed with 2 and not 1.
    EXPECT_EQ(th.frame_counter_rx, 2u);

    const Bytes next = cpctest::encryptedFrameOf(12, 0x20, plain, s.tmp_session_key,
                                                 s.nonce_secondary_session_id, 2);
    r = decodeFrame(next, th, &s);
    EXPECT_EQ(r.status, CpcStatus::STATUS_SUCCESS);
    EXPECT_EQ(th.frame_counter_rx, 3u);

    // Failures before decryption leave the counter alone.
    decodeFrame(withBadFcs(next), th, &s);
    EXPECT_EQ(th.frame_counter_rx, 3u);

    // Only the low 32 bits of the counter enter the nonce, so 0x100000002 is written as 02 00 00
    // 00. Bit 31 stays clear in this direction, unlike in the transmit nonce.
    EXPECT_EQ(rxNonce(12, s, 0x1'0000'0002ull), hex("0C B1B2B3B4B5B6B7 02 00 00 00"));
    // The authenticated header is the first five bytes with the ack bits cleared: control 0x17
    // becomes 0x10.
    EXPECT_EQ(rxAad(hex("14 0C 11 00 17").data()), hex("14 0C 11 00 10"));
}

TEST(CpcFrameDecode, EncryptedRoundTripBothDirections) {
    // A frame the tool builds decodes on the far side only with the primary nonce; one the
    // secondary builds decodes in the tool with the secondary nonce.
    const SessionRecord s = testSession();
    EndpointRecord tx = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    const Bytes env = hex("02 00 04 00 02 00 00 00");
    const Bytes frame = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, env, tx, &s);
    EXPECT_EQ(cpctest::decryptToolFrame(frame, s.tmp_session_key, s.nonce_primary_session_id, 0),
              env);
    EndpointRecord rx = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    // Both counters are 0 here, so the failure comes from the nonce's direction: the tool's own
    // frame does not open as if the secondary had sent it.
    EXPECT_EQ(decodeFrame(frame, rx, &s).status, CpcStatus::STATUS_INVALID_SECURITY_AES);
}

TEST(CpcStatusNames, Named) {
    EXPECT_STREQ(cpcStatusName(CpcStatus::STATUS_TIMEOUT), "STATUS_TIMEOUT");
    EXPECT_STREQ(cpcStatusName(CpcStatus::STATUS_INVALID_SECURITY_AES),
                 "STATUS_INVALID_SECURITY_AES");
    // A value outside the enum still gets a printable name instead of a null pointer.
    EXPECT_STREQ(cpcStatusName(static_cast<CpcStatus>(99)), "STATUS_UNKNOWN");
}

}  // namespace

namespace {

TEST(CpcFrameDecode, DamagedFramesNeverReadOutOfBounds) {
    // Every truncation and single-byte change of valid frames, clear and encrypted.
    const SessionRecord s = testSession();
    // The flag says whether a seed is decoded with the session. The encrypted seed is sealed with
    // counter 0, matching a new record.
    const std::vector<std::pair<Bytes, bool>> seeds = {
        {cpctest::iFrame(5, 2, hex("01 02 03 04 05")), false},
        {cpctest::sFrame(5, 3), false},
        {cpctest::frameOf(0, 0xC4, hex("01 00 04 00 00 00 00 00")), false},
        {cpctest::encryptedFrameOf(12, 0x10, hex("00 02 81 06"), s.tmp_session_key,
                                   s.nonce_secondary_session_id, 0),
         true},
    };
    for (const auto& [frame, encrypted] : seeds) {
        for (size_t len = 0; len <= frame.size(); ++len) {
            // A new record for each attempt, since even a failed decryption advances the receive
            // counter and would spoil the next one.
            EndpointRecord ep = makeEndpointRecord(frame[1]);
            const Bytes cut(frame.begin(), frame.begin() + len);
            const ReceivedFrame r = decodeFrame(cut, ep, encrypted ? &s : nullptr);
            // A whole frame decodes; any shorter piece of it is refused, and one without a
            // whole header yields nothing but its status.
            if (len == frame.size()) {
                EXPECT_EQ(r.status, CpcStatus::STATUS_SUCCESS);
            } else {
                EXPECT_NE(r.status, CpcStatus::STATUS_SUCCESS) << len;
            }
            if (len < SLI_CPC_HDLC_HEADER_RAW_SIZE) {
                EXPECT_EQ(r.status, CpcStatus::STATUS_WRONG_LEN) << len;
                EXPECT_FALSE(r.cpc_header);
                EXPECT_FALSE(r.cpc_payload);
            }
        }
        for (size_t i = 0; i < frame.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                // The endpoint is taken from the undamaged frame, so a flipped bit in the address
                // byte is not mirrored in what the receiver expects.
                EndpointRecord ep = makeEndpointRecord(frame[1]);
                Bytes damaged = frame;
                damaged[i] ^= static_cast<uint8_t>(1 << bit);
                const ReceivedFrame r = decodeFrame(damaged, ep, encrypted ? &s : nullptr);
                // One flipped bit is always caught by a checksum, the endpoint check or the tag.
                EXPECT_NE(r.status, CpcStatus::STATUS_SUCCESS) << i << ":" << bit;
            }
        }
    }
}

}  // namespace
