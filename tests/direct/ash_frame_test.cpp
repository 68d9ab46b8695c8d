// ASH frames: golden bytes, whole and one byte at a time, and the reader's hunt.
#include <gtest/gtest.h>

#include <string>

#include "direct/ash_frame.h"

namespace ash_frame_test {

using namespace ulx::direct::ash;
using ulx::Bytes;
using ulx::ByteView;

// The view only borrows the bytes, so they must outlive it. A temporary passed here, as in
// view(randomise(...)), lives to the end of the full expression, which is long enough for a nested
// call.
ByteView view(const Bytes& b) { return {b.data(), b.size()}; }

// A tally of what the reader reported. Each Frame event also stores a copy in got, because the
// reader goes on to other frames within the same call; frames and got.size() therefore agree.
struct Fed {
    int frames = 0, bad_crc = 0, spoiled = 0, malformed = 0;
    std::vector<Frame> got;
};

// Feeds the bytes one at a time, or in one go by the same loop (the reader takes bytes).
Fed feedAll(Reader& reader, const Bytes& bytes) {
    Fed fed;
    for (uint8_t b : bytes) {
        // None is the ordinary answer for a byte that ends nothing, so it is not counted. Reader
        // state belongs to the caller, which lets a test feed the same reader again.
        switch (reader.feed(b)) {
            case Reader::Event::Frame:
                ++fed.frames;
                fed.got.push_back(reader.frame());
                break;
            case Reader::Event::BadCrc:
                ++fed.bad_crc;
                break;
            case Reader::Event::Spoiled:
                ++fed.spoiled;
                break;
            case Reader::Event::Malformed:
                ++fed.malformed;
                break;
            case Reader::Event::None:
                break;
        }
    }
    return fed;
}

TEST(AshCodec, CrcCheckValue) {
    const std::string text = "123456789";
    // 0x29B1 is the well-known check value of the CCITT CRC-16 that starts from 0xFFFF, so a wrong
    // initial value or polynomial shows here before any frame is involved.
    EXPECT_EQ(crc(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0x29B1);
}

TEST(AshCodec, RandomisationSequence) {
    const Bytes zeros(8, 0);
    // XOR with zeros leaves the pseudo-random sequence itself. Each byte is the one before shifted
    // right, with 0xB8 XORed in when the bit shifted out was 1: 0x42 gives 0x21, and 0x21 gives
    // 0x10 ^ 0xB8 = 0xA8.
    EXPECT_EQ(randomise(view(zeros)), (Bytes{0x42, 0x21, 0xA8, 0x54, 0x2A, 0x15, 0xB2, 0x59}));
    // Its own inverse.
    const Bytes data{0x00, 0x01, 0x7E, 0xFF, 0x10};
    EXPECT_EQ(randomise(view(randomise(view(data)))), data);
}

TEST(AshCodec, StuffsTheReservedBytes) {
    // The first six values are reserved on the wire. Each becomes 0x7D followed by the value ^
    // 0x20, so 0x7E turns into 0x7D 0x5E. The last, 0x42, is ordinary and must pass unchanged.
    const Bytes data{0x7E, 0x7D, 0x11, 0x13, 0x18, 0x1A, 0x42};
    EXPECT_EQ(stuff(view(data)),
              (Bytes{0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31, 0x7D, 0x33, 0x7D, 0x38, 0x7D, 0x3A, 0x42}));
}

struct Golden {
    const char* name;
    // The bytes as sent, with the closing flag and, for RST, the leading cancel byte.
    Bytes wire;
    FrameKind kind;
    uint8_t control;
    // The payload after the randomisation is undone, without control byte or CRC.
    Bytes data;
};

class AshGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(AshGolden, EncodesAndDecodesWholeAndByteAtATime) {
    const Golden& g = GetParam();
    // Decoded from the bytes one at a time; the reader ends exactly one frame.
    Reader reader;
    const Fed fed = feedAll(reader, g.wire);
    // This has to stop the test, since got[0] is read next.
    ASSERT_EQ(fed.frames, 1) << g.name;
    EXPECT_EQ(fed.got[0].kind, g.kind);
    EXPECT_EQ(fed.got[0].control, g.control);
    EXPECT_EQ(fed.got[0].data, g.data);
    EXPECT_FALSE(reader.partial());
    // Whole: the unstuffed frame without its flag (and without a cancel byte before it).
    Bytes unstuffed;
    // Remembers that the previous byte was an escape, so that the next one is flipped back. Raw
    // flag and cancel bytes can be dropped before this check, because stuffing keeps those values
    // out of the frame's contents.
    bool esc = false;
    for (uint8_t b : g.wire) {
        if (b == ASH_CANCEL || b == ASH_FLAG) continue;
        if (b == ASH_ESCAPE) {
            esc = true;
            continue;
        }
        unstuffed.push_back(esc ? static_cast<uint8_t>(b ^ ASH_FLIP) : b);
        esc = false;
    }
    // For "rst" this decodes C0 38 BC: the control byte and two CRC bytes.
    const Decoded d = decodeFrame(view(unstuffed));
    EXPECT_EQ(d.status, DecodeStatus::Ok);
    EXPECT_EQ(d.frame.kind, g.kind);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. In "data_version" the payload 00 00 00 04 travels as 42 21 A8 50, because it is
// XORed with 42 21 A8 54; the control byte before it stays plain.
INSTANTIATE_TEST_SUITE_P(
    Frames, AshGolden,
    ::testing::Values(
        Golden{"rst", {0x1A, 0xC0, 0x38, 0xBC, 0x7E}, FrameKind::Rst, 0xC0, {}},
        Golden{"rstack", {0xC1, 0x02, 0x0B, 0x0A, 0x52, 0x7E}, FrameKind::RstAck, 0xC1, {0x02, 0x0B}},
        Golden{"ack1", {0x81, 0x60, 0x59, 0x7E}, FrameKind::Ack, 0x81, {}},
        Golden{"nak6", {0xA6, 0x34, 0xDC, 0x7E}, FrameKind::Nak, 0xA6, {}},
        Golden{"error", {0xC2, 0x02, 0x51, 0xA8, 0xBD, 0x7E}, FrameKind::Error, 0xC2, {0x02, 0x51}},
        // The EZSP version command (sequence 0, version 4) as the first DATA frame.
        Golden{"data_version",
               {0x00, 0x42, 0x21, 0xA8, 0x50, 0xED, 0x2C, 0x7E},
               FrameKind::Data,
               0x00,
               {0x00, 0x00, 0x00, 0x04}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AshCodec, EncodersGiveTheGoldenBytes) {
    EXPECT_EQ(encodeRst(), (Bytes{0x1A, 0xC0, 0x38, 0xBC, 0x7E}));
    EXPECT_EQ(encodeRstAck(2, RESET_SOFTWARE), (Bytes{0xC1, 0x02, 0x0B, 0x0A, 0x52, 0x7E}));
    EXPECT_EQ(encodeAck(1), (Bytes{0x81, 0x60, 0x59, 0x7E}));
    EXPECT_EQ(encodeNak(6), (Bytes{0xA6, 0x34, 0xDC, 0x7E}));
    const Bytes version{0x00, 0x00, 0x00, 0x04};
    EXPECT_EQ(encodeData(0, 0, false, view(version)),
              (Bytes{0x00, 0x42, 0x21, 0xA8, 0x50, 0xED, 0x2C, 0x7E}));
}

TEST(AshCodec, ControlByteFields) {
    // Frame number 5 goes in the high bits (0x50), the retransmission flag is 0x08 and the
    // acknowledgement number 3 fills the low three bits: 0x50 + 0x08 + 0x03 = 0x5B.
    EXPECT_EQ(dataControl(5, 3, true), 0x5B);
    const Bytes ezsp{0x01, 0x00, 0x01, 0x47, 0x00};
    Reader reader;
    const Fed fed = feedAll(reader, encodeData(5, 3, true, view(ezsp)));
    ASSERT_EQ(fed.frames, 1);
    EXPECT_EQ(fed.got[0].frm_num, 5);
    EXPECT_EQ(fed.got[0].ack_num, 3);
    EXPECT_TRUE(fed.got[0].re_tx);
    EXPECT_EQ(fed.got[0].data, ezsp);
    // The same reader takes a second frame, so fields left from the DATA frame would show here.
    const Fed ack = feedAll(reader, encodeAck(4, true));
    ASSERT_EQ(ack.frames, 1);
    EXPECT_TRUE(ack.got[0].n_rdy);
    EXPECT_EQ(ack.got[0].ack_num, 4);
}

TEST(AshCodec, EveryByteValueSurvivesAFrame) {
    Reader reader;
    // Three frames carry the 256 values: 0 to 99, 100 to 199 and 200 to 255. A single frame could
    // not, as its length is limited.
    for (int start = 0; start < 256; start += 100) {
        Bytes ezsp;
        for (int i = 0; i < 100 && start + i < 256; ++i) ezsp.push_back(static_cast<uint8_t>(start + i));
        if (ezsp.size() < 3) ezsp.resize(3, 0x7E);
        const Fed fed = feedAll(reader, encodeData(1, 2, false, view(ezsp)));
        ASSERT_EQ(fed.frames, 1);
        EXPECT_EQ(fed.got[0].data, ezsp);
    }
}

struct Damage {
    const char* name;
    Bytes wire;
    // The events expected from the damaged bytes alone; the good frame that the test appends is
    // not included.
    int frames, bad_crc, spoiled, malformed;
};

class AshDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(AshDamage, IsToldApartAndTheNextFrameStillComes) {
    const Damage& d = GetParam();
    Reader reader;
    Bytes wire = d.wire;
    const Bytes good = encodeAck(2);
    // A valid ACK follows directly, to prove that the reader has found its place again after the
    // fault.
    wire.insert(wire.end(), good.begin(), good.end());
    const Fed fed = feedAll(reader, wire);
    EXPECT_EQ(fed.frames, d.frames + 1) << d.name;
    EXPECT_EQ(fed.bad_crc, d.bad_crc);
    EXPECT_EQ(fed.spoiled, d.spoiled);
    EXPECT_EQ(fed.malformed, d.malformed);
    ASSERT_FALSE(fed.got.empty());
    // 0x82 is the appended ACK with number 2. It differs from the 0x81 used in the cases, so a
    // frame from the case cannot pass for it.
    EXPECT_EQ(fed.got.back().control, 0x82);
}

Bytes longFrame() {
    // Beyond the limit by 10 bytes, all of an unreserved value, then a flag. The whole run must
    // count as one malformed frame, not one for each extra byte.
    Bytes b(MAX_FRAME + 10, 0x42);
    b.push_back(ASH_FLAG);
    return b;
}

// The four numbers are frames, bad_crc, spoiled and malformed. "too_short" has two bytes before
// its flag, too few for a control byte and a CRC, while "flags_only" shows that empty frames
// between flags are passed over without an event.
INSTANTIATE_TEST_SUITE_P(
    Faults, AshDamage,
    ::testing::Values(
        Damage{"bad_crc", {0x81, 0x60, 0x58, 0x7E}, 0, 1, 0, 0},
        Damage{"substitute", {0x81, 0x18, 0x60, 0x59, 0x7E}, 0, 0, 1, 0},
        // A cancel byte throws away the start of a frame; what follows is a frame of its own.
        Damage{"cancel", {0x00, 0x42, 0x21, 0x1A, 0x81, 0x60, 0x59, 0x7E}, 1, 0, 0, 0},
        Damage{"xon_xoff_ignored", {0x81, 0x11, 0x60, 0x13, 0x59, 0x7E}, 1, 0, 0, 0},
        Damage{"too_short", {0x81, 0x60, 0x7E}, 0, 0, 0, 1},
        Damage{"ack_with_data", {0x81, 0x00, 0x35, 0xA6, 0x7E}, 0, 0, 0, 1},
        Damage{"too_long", longFrame(), 0, 0, 0, 1},
        Damage{"flags_only", {0x7E, 0x7E, 0x7E}, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AshCodec, ResetCodesHaveNames) {
    EXPECT_STREQ(resetCodeName(RESET_SOFTWARE), "RESET_SOFTWARE");
    // An unknown code gives a null pointer, not an empty string, so callers must check before
    // printing it.
    EXPECT_EQ(resetCodeName(0x77), nullptr);
    EXPECT_STREQ(frameKindName(FrameKind::RstAck), "RSTACK");
}

}  // namespace ash_frame_test
