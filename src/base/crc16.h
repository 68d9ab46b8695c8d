// CRC-16/XMODEM (polynomial 0x1021, no reflection, no final XOR) with a caller-given start value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace ulx {

uint16_t calcSigmaCRC16(uint16_t crc, const uint8_t* data, size_t size);
inline uint16_t calcSigmaCRC16(uint16_t crc, const Bytes& data) {
    return calcSigmaCRC16(crc, data.data(), data.size());
}

// One-byte XOR checksum starting at 0xFF (Serial API frames, serial-number records).
uint8_t xorChecksum(const uint8_t* data, size_t size);

}  // namespace ulx
