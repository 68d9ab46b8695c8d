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

}  // namespace ulx
