// HDLC-lite frames: the FCS check value, golden frames whole and one byte at a time, damage.
#include <gtest/gtest.h>

#include <string>

#include "direct/hdlc_lite.h"

namespace hdlc_lite_test {

using namespace ulx::direct::hdlc;
using ulx::Bytes;
using ulx::ByteView;

// The argument may be a temporary: it lives until the end of the full expression, so
// encodeFrame(view(Bytes{...})) can still read it.
ByteView view(const Bytes& b) { return {b.data(), b.size()}; }

struct Fed {
    std::vector<Bytes> frames;
    int bad_fcs = 0, malformed = 0;
};

// Feeds every byte and tallies the events, carrying on after an error so that a frame behind the
// damage is still collected. The reader keeps its state between calls, while the tallies start at
// zero each time.
Fed feedAll(Reader& reader, const Bytes& bytes) {
    Fed fed;
    for (uint8_t b : bytes) {
        switch (reader.feed(b)) {
            case Reader::Event::Frame:
                // Copied at once, so bytes fed later cannot change the frame already collected.
                fed.frames.push_back(reader.frame());
                break;
            case Reader::Event::BadFcs:
                ++fed.bad_fcs;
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

// 0x906E is the published check value of CRC-16/X-25 for these nine digits; a wrong start value,
// bit order or final inversion would change it.
TEST(HdlcLite, FcsCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(fcs(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0x906E);
}

struct Golden {
    const char* name;
    Bytes frame;
    Bytes wire;
};

class HdlcGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(HdlcGolden, EncodesAndDecodesWholeAndByteAtATime) {
    const Golden& g = GetParam();
    EXPECT_EQ(encodeFrame(view(g.frame)), g.wire);
    Reader reader;
    const Fed fed = feedAll(reader, g.wire);
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0], g.frame);
    EXPECT_FALSE(reader.partial());
    // Whole, as a second frame right behind the first (sharing no flag).
    Bytes twice = g.wire;
    // Skipping the second copy's opening flag leaves one 0x7E to close the first frame and open
    // the next: 7E 80 01 02 92 7E 80 01 02 92 7E for "reset".
    twice.insert(twice.end(), g.wire.begin() + 1, g.wire.end());
    EXPECT_EQ(feedAll(reader, twice).frames.size(), 2u);
}

// An escaped byte goes out as 0x7D and then the byte XOR 0x20, so 0xF8 becomes 7D D8. The names
// become test name suffixes and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Frames, HdlcGolden,
    ::testing::Values(
        // Spinel reset, the protocol-version query and the reset announcement.
        Golden{"reset", {0x80, 0x01}, {0x7E, 0x80, 0x01, 0x02, 0x92, 0x7E}},
        Golden{"get_version", {0x81, 0x02, 0x01}, {0x7E, 0x81, 0x02, 0x01, 0xC5, 0xB2, 0x7E}},
        Golden{"reset_status", {0x80, 0x06, 0x00, 0x72}, {0x7E, 0x80, 0x06, 0x00, 0x72, 0xFC, 0x57, 0x7E}},
        // Every byte that must be escaped.
        Golden{"escapes",
               {0x7E, 0x7D, 0x11, 0x13, 0xF8},
               {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31, 0x7D, 0x33, 0x7D, 0xD8, 0x81, 0x71, 0x7E}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HdlcLite, AnyEscapedByteIsTaken) {
    // 0x81 written escaped (0x7D 0xA1) by an encoder that escapes more than it must.
    Bytes wire = encodeFrame(view(Bytes{0x81, 0x02, 0x01}));
    // Index 0 is the flag, so this replaces the first data byte. The FCS bytes stay as they were,
    // because the checksum covers the unescaped data.
    wire.erase(wire.begin() + 1);
    wire.insert(wire.begin() + 1, {0x7D, 0xA1});
    Reader reader;
    const Fed fed = feedAll(reader, wire);
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0], (Bytes{0x81, 0x02, 0x01}));
}

struct Damage {
    const char* name;
    Bytes wire;
    int bad_fcs, malformed;
};

class HdlcDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(HdlcDamage, IsDroppedAndTheNextFrameStillComes) {
    const Damage& d = GetParam();
    Bytes wire = d.wire;
    const Bytes good = encodeFrame(view(Bytes{0x80, 0x01}));
    // The good frame's opening flag also ends damage that has no closing flag: 55 AA is then
    // judged as a frame and fails its FCS. After damage that closes itself, the two adjacent flags
    // must add no event.
    wire.insert(wire.end(), good.begin(), good.end());
    Reader reader;
    const Fed fed = feedAll(reader, wire);
    ASSERT_EQ(fed.frames.size(), 1u) << d.name;
    EXPECT_EQ(fed.frames[0], (Bytes{0x80, 0x01}));
    EXPECT_EQ(fed.bad_fcs, d.bad_fcs);
    EXPECT_EQ(fed.malformed, d.malformed);
}

// A lone byte between flags is too short for the two-byte FCS, hence malformed, not a bad FCS. The
// overlong run must be reported once, not for each surplus byte.
INSTANTIATE_TEST_SUITE_P(Faults, HdlcDamage,
                         ::testing::Values(Damage{"bad_fcs", {0x7E, 0x80, 0x01, 0x02, 0x93, 0x7E}, 1, 0},
                                           Damage{"one_byte", {0x7E, 0x80, 0x7E}, 0, 1},
                                           Damage{"too_long", Bytes(MAX_FRAME + 8, 0x55), 0, 1},
                                           Damage{"noise_no_flag", {0x55, 0xAA}, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace hdlc_lite_test
