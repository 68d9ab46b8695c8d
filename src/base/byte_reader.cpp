/*
 * Reads integers and byte runs from a borrowed buffer through one cursor. The checked reads pass
 * through want, which alone sets the incomplete flag; fixed-width integers then share uintPadded,
 * and copies, skips and the remainder share view.
 */
#include "base/byte_reader.h"

namespace ulx {

bool ByteReader::want(size_t n) {
    // has compares n with what remains instead of adding it to the position, so a huge n cannot
    // wrap around.
    if (has(n)) return true;
    _incomplete = true;
    return false;
}

std::optional<uint8_t> ByteReader::u8() {
    if (!want(1)) return std::nullopt;
    return _data[_pos++];
}

std::optional<uint16_t> ByteReader::u16(ByteOrder order) {
    const auto v = uint(2, order);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

std::optional<uint32_t> ByteReader::u32(ByteOrder order) {
    const auto v = uint(4, order);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> ByteReader::u64(ByteOrder order) { return uint(8, order); }

std::optional<uint64_t> ByteReader::uint(size_t n, ByteOrder order) {
    // A width of 0 or above 8 is refused before want runs, so it does not mark the reader
    // incomplete.
    if (n == 0 || n > 8 || !want(n)) return std::nullopt;
    return uintPadded(n, order);
}

uint64_t ByteReader::uintPadded(size_t n, ByteOrder order) {
    // With only 12 34 left and n = 4, big-endian gives 0x12340000 and little-endian 0x3412; the
    // cursor moves by 2.
    const size_t there = n < remaining() ? n : remaining();
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t byte = i < there ? _data[_pos + i] : 0;
        if (order == ByteOrder::Big) {
            value = (value << 8) | byte;
        } else if (i < 8) {
            value |= byte << (8 * i);
        }
    }
    _pos += there;
    return value;
}

std::optional<uint64_t> ByteReader::packedUint() {
    if (!want(1)) return std::nullopt;
    uint64_t value = 0;
    unsigned shift = 0;
    while (_pos < _size) {
        const uint8_t byte = _data[_pos++];
        // AC 02 gives 0x2C + (2 << 7) = 300. The guard is needed because shifting a 64-bit value
        // by 64 or more is undefined.
        if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) break;
    }
    return value;
}

std::optional<ByteView> ByteReader::view(size_t n) {
    if (!want(n)) return std::nullopt;
    const ByteView v{n ? _data + _pos : nullptr, n};
    _pos += n;
    return v;
}

std::optional<Bytes> ByteReader::bytes(size_t n) {
    const auto v = view(n);
    if (!v) return std::nullopt;
    return v->bytes();
}

bool ByteReader::skip(size_t n) { return view(n).has_value(); }

Bytes ByteReader::rest() { return restView().bytes(); }

// Asking for exactly what remains cannot fail, so the result is dereferenced unchecked.
ByteView ByteReader::restView() { return *view(remaining()); }

}  // namespace ulx
