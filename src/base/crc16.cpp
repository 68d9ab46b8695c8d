/*
 * Computes a table-driven CRC-16 and a one-byte XOR checksum. The table is built at compile time,
 * one entry per value of the top byte.
 */
#include "base/crc16.h"

#include <array>

namespace ulx {
namespace {

constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth brings
            // in the polynomial, giving 0x1021.
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

uint16_t calcSigmaCRC16(uint16_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        // Passing an earlier result as the start value continues the CRC over data that comes in
        // pieces.
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint8_t xorChecksum(const uint8_t* data, size_t size) {
    // Empty input gives 0xFF, and data followed by its own checksum XORs down to 0 from this
    // start.
    uint8_t sum = 0xFF;
    for (size_t i = 0; i < size; ++i) sum ^= data[i];
    return sum;
}

}  // namespace ulx
