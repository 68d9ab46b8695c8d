// The checksums of pkulx containers: zlib's CRC-32 and MD5.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace ulx {

// CRC-32 of ISO-HDLC as zlib computes it, for any length.
uint32_t pkulxCrc32(const uint8_t* data, size_t size);
inline uint32_t pkulxCrc32(const Bytes& data) { return pkulxCrc32(data.data(), data.size()); }
inline uint32_t pkulxCrc32(ByteView data) { return pkulxCrc32(data.data(), data.size()); }
// The CRC-32 of A followed by B from the CRC-32 of each and the length of B, without reading
// either again.
uint32_t pkulxCrc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);

}  // namespace ulx
