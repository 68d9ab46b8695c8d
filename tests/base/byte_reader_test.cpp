/*
 * Checks a cursor over a byte buffer that reads fixed-width, padded and packed integers as well as
 * runs of raw bytes. Calls on one reader share its position, so each expected value depends on the
 * calls before it, while a fresh ByteReader(data) starts at the first byte again. A fixed-width
 * read that does not fit returns nullopt, moves nothing and sets a lasting mark; padded and packed
 * reads accept data that is cut short and leave the mark unset.
 */
#include "base/byte_reader.h"

#include <gtest/gtest.h>

namespace ulx {
namespace {

TEST(ByteReader, ReadsFieldsInOrderInEitherByteOrder) {
    const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0x01);
    // Without an order argument the low byte comes first: 02 03 reads as 0x0302. The next two
    // bytes, read as Big, keep their written order.
    EXPECT_EQ(r.u16(), 0x0302);
    EXPECT_EQ(r.u16(ByteOrder::Big), 0x0405);
    EXPECT_EQ(r.uint(3, ByteOrder::Big), 0x060708u);
    // 1 + 2 + 2 + 3 bytes have been read.
    EXPECT_EQ(r.position(), 8u);
    EXPECT_EQ(r.bytes(2), (Bytes{0x09, 0x0A}));
    EXPECT_EQ(r.rest(), (Bytes{0x0B}));
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.incomplete());
    // At the end rest() is an empty value, not a failure.
    EXPECT_EQ(r.rest(), Bytes{});
    EXPECT_EQ(ByteReader(data).u32(ByteOrder::Big), 0x01020304u);
    EXPECT_EQ(ByteReader(data).u64(), 0x0807060504030201ull);
}

TEST(ByteReader, AReadPastTheEndIsIncompleteAndMovesNothing) {
    const Bytes data{0xAA, 0xBB, 0xCC};
    ByteReader r(data);
    EXPECT_EQ(r.u32(), std::nullopt);
    EXPECT_TRUE(r.incomplete());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.skip(4));
    EXPECT_EQ(r.view(4), std::nullopt);
    EXPECT_EQ(r.bytes(4), std::nullopt);
    // What is there can still be read; the mark stays.
    EXPECT_EQ(r.u16(), 0xBBAA);
    // One byte is left. The failed u16 does not use it up, so the u8 after it still gets 0xCC.
    EXPECT_EQ(r.u16(), std::nullopt);
    EXPECT_EQ(r.u8(), 0xCC);
    EXPECT_EQ(r.u8(), std::nullopt);
    EXPECT_TRUE(r.incomplete());

    ByteReader empty;
    EXPECT_EQ(empty.u8(), std::nullopt);
    EXPECT_EQ(empty.packedUint(), std::nullopt);
    EXPECT_EQ(ByteReader(nullptr, 0).rest(), Bytes{});
    // Widths outside 1 to 8 are refused.
    EXPECT_EQ(ByteReader(Bytes(16, 0)).uint(9), std::nullopt);
    EXPECT_EQ(ByteReader(Bytes(16, 0)).uint(0), std::nullopt);
}

TEST(ByteReader, PaddedFieldsCountMissingBytesAsZero) {
    const Bytes data{0x12, 0x34};
    // The missing bytes count as following the present ones: 12 34 00 00 is 0x3412 low byte first
    // and 0x12340000 high byte first.
    EXPECT_EQ(ByteReader(data).uintPadded(4), 0x3412u);
    EXPECT_EQ(ByteReader(data).uintPadded(4, ByteOrder::Big), 0x12340000u);
    ByteReader r(data);
    EXPECT_EQ(r.uintPadded(1), 0x12u);
    EXPECT_EQ(r.uintPadded(4), 0x34u);
    EXPECT_EQ(r.uintPadded(4), 0u);
    EXPECT_FALSE(r.incomplete());
}

// Each byte adds seven bits, lowest group first, and its top bit says that another byte follows.
// FF FF 03 is 127 + (127 << 7) + (3 << 14) = 65535.
TEST(ByteReader, PackedIntegers) {
    struct Case {
        Bytes in;
        uint64_t value;
        size_t taken;
    };
    const Case cases[] = {
        {{0x00}, 0, 1},
        {{0x7F, 0xAA}, 0x7F, 1},
        {{0x80, 0x01}, 0x80, 2},
        {{0xFF, 0xFF, 0x03}, 0xFFFF, 3},
        // Running out inside an integer ends it there.
        {{0x81}, 1, 1},
        // Groups beyond 64 bits are taken but not added.
        {Bytes(12, 0xFF), UINT64_MAX, 12},
    };
    for (const Case& c : cases) {
        ByteReader r(c.in);
        EXPECT_EQ(r.packedUint(), c.value);
        EXPECT_EQ(r.position(), c.taken);
        EXPECT_FALSE(r.incomplete());
    }
}

}  // namespace
}  // namespace ulx
