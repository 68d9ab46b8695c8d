#include "common/bytes.h"

namespace ulx {

uint64_t ulx_costruct_int(const uint8_t* data, size_t size, size_t n, bool msb_first) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t byte = i < size ? data[i] : 0;
        if (msb_first) {
            value = (value << 8) | byte;
        } else if (i < 8) {
            value |= byte << (8 * i);
        }
    }
    return value;
}

Bytes ulx_int_toarr(uint64_t value, size_t n, bool msb_first) {
    Bytes out;
    appendInt(out, value, n, msb_first);
    return out;
}

void appendInt(Bytes& out, uint64_t value, size_t n, bool msb_first) {
    for (size_t i = 0; i < n; ++i) {
        const size_t shift = msb_first ? (n - 1 - i) : i;
        out.push_back(shift < 8 ? static_cast<uint8_t>(value >> (8 * shift)) : 0);
    }
}

}  // namespace ulx
