/*
 * Compares a CRC-16, an XOR checksum and integer packing in both byte orders with fixed results.
 * The CRC takes its running value as the first argument, so a message can be fed in pieces by
 * handing each result to the next call.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "base/crc16.h"

namespace ulx {
namespace {

TEST(Crc16, PublishedXmodemCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(calcSigmaCRC16(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0x31C3);
    // Feeding in pieces continues from the value so far.
    uint16_t crc = calcSigmaCRC16(0, reinterpret_cast<const uint8_t*>(check.data()), 4);
    // Bytes 0 to 3 went in before, 4 to 8 go in now: together the same nine characters.
    crc = calcSigmaCRC16(crc, reinterpret_cast<const uint8_t*>(check.data()) + 4, 5);
    EXPECT_EQ(crc, 0x31C3);
    // The Serial API's extended frames start at 0x1D0F (CRC-16/AUG-CCITT check value).
    EXPECT_EQ(calcSigmaCRC16(0x1D0F, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0xE5CC);
}

TEST(XorChecksum, StartsAtFF) {
    EXPECT_EQ(xorChecksum(nullptr, 0), 0xFF);
    const uint8_t b[] = {0x01, 0x02};
    EXPECT_EQ(xorChecksum(b, 2), 0xFF ^ 0x01 ^ 0x02);
}

TEST(IntegerPacking, BothOrdersAndShortInput) {
    EXPECT_EQ(ulx_costruct_int(Bytes{0x01, 0x02, 0x03, 0x04}, 4), 0x04030201u);
    EXPECT_EQ(ulx_costruct_int(Bytes{0x01, 0x02, 0x03, 0x04}, 4, true), 0x01020304u);
    // Short input is filled with zero bytes at its end, which are the high bytes here but the low
    // bytes in the big-endian case below.
    EXPECT_EQ(ulx_costruct_int(Bytes{0x01, 0x02}, 4), 0x0201u);
    EXPECT_EQ(ulx_costruct_int(Bytes{0x01, 0x02}, 4, true), 0x01020000u);
    EXPECT_EQ(ulx_costruct_int(Bytes{}, 2), 0u);
    EXPECT_EQ(ulx_costruct_int(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8),
              0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(ulx_int_toarr(0x0A0B0C, 3), (Bytes{0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(ulx_int_toarr(0x0A0B0C, 4, true), (Bytes{0x00, 0x0A, 0x0B, 0x0C}));
    // A width too small for the value keeps only its low bytes.
    EXPECT_EQ(ulx_int_toarr(0x1234, 1), (Bytes{0x34}));
}

}  // namespace
}  // namespace ulx
