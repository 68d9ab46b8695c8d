#include "common/bytes.h"

#include "common/byte_reader.h"

namespace ulx {

uint64_t ulx_costruct_int(const uint8_t* data, size_t size, size_t n, bool msb_first) {
    return ByteReader(data, size).uintPadded(n, msb_first ? ByteOrder::Big : ByteOrder::Little);
}

Bytes ulx_int_toarr(uint64_t value, size_t n, bool msb_first) {
    Bytes out;
    appendInt(out, value, n, msb_first);
    return out;
}

void appendInt(Bytes& out, uint64_t value, size_t n, bool msb_first) {
    for (size_t i = 0; i < n; ++i) {
        const size_t shift = msb_first ? (n - 1 - i) : i;
        // The test also keeps the shift under 64 bits, beyond which it would be undefined. For
        // 0x0A1B with n = 2 and msb_first, shift is 1, then 0, giving 0x0A, 0x1B.
        out.push_back(shift < 8 ? static_cast<uint8_t>(value >> (8 * shift)) : 0);
    }
}

void writeInt(Bytes& out, size_t offset, uint64_t value, size_t n, bool msb_first) {
    // Only grows: bytes behind the field survive, and a gap before offset is filled with zeros.
    if (out.size() < offset + n) out.resize(offset + n);
    for (size_t i = 0; i < n; ++i) {
        const size_t shift = msb_first ? (n - 1 - i) : i;
        out[offset + i] = shift < 8 ? static_cast<uint8_t>(value >> (8 * shift)) : 0;
    }
}

std::string hexString(const uint8_t* data, size_t size, const char* separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::string sep = separator ? separator : "";
    std::string out;
    out.reserve(size * (2 + sep.size()));
    for (size_t i = 0; i < size; ++i) {
        if (i) out += sep;
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace ulx
