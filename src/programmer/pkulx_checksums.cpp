#include "programmer/pkulx_checksums.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace ulx {

uint32_t pkulxCrc32(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed it in pieces so that any size_t length is safe.
    while (size > 0) {
        const size_t piece = std::min<size_t>(size, std::numeric_limits<uInt>::max());
        crc = crc32(crc, data, static_cast<uInt>(piece));
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

uint32_t pkulxCrc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b) {
    return static_cast<uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(size_b)));
}

}  // namespace ulx
