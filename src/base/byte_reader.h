// ByteReader: the one way every decoder of outside bytes reads its fields. A cursor over bytes
// owned by someone else; each read checks that its bytes are there, and one that would go past
// the end returns nothing, leaves the cursor where it was and marks the reader incomplete, so a
// record can be read as its list of fields and checked once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace ulx {

enum class ByteOrder { Little, Big };

class ByteReader {
  public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t size) : _data(size ? data : nullptr), _size(size) {}
    explicit ByteReader(const Bytes& data) : ByteReader(data.data(), data.size()) {}
    explicit ByteReader(ByteView view) : ByteReader(view.data(), view.size()) {}

    size_t position() const { return _pos; }
    size_t remaining() const { return _size - _pos; }
    bool atEnd() const { return _pos == _size; }
    bool has(size_t n) const { return n <= remaining(); }
    // True once any read has asked for more bytes than there were.
    bool incomplete() const { return _incomplete; }

    std::optional<uint8_t> u8();
    std::optional<uint16_t> u16(ByteOrder order = ByteOrder::Little);
    std::optional<uint32_t> u32(ByteOrder order = ByteOrder::Little);
    std::optional<uint64_t> u64(ByteOrder order = ByteOrder::Little);
    // An unsigned integer of n bytes (1 to 8).
    std::optional<uint64_t> uint(size_t n, ByteOrder order = ByteOrder::Little);
    // An integer field that the data may cut short: the bytes that are there are read, the
    // missing ones count as zero (at the low end of a big-endian field, the high end of a
    // little-endian one). Never incomplete.
    uint64_t uintPadded(size_t n, ByteOrder order = ByteOrder::Little);
    // A packed integer (7 bits a byte, least significant group first, the top bit saying that
    // another byte follows). It ends at the first byte without that bit or at the end of the
    // data; groups beyond 64 bits are read but not added. Incomplete only when no byte is left.
    std::optional<uint64_t> packedUint();

    // The next n bytes, as a view into the data or as a copy.
    std::optional<ByteView> view(size_t n);
    std::optional<Bytes> bytes(size_t n);
    bool skip(size_t n);
    // Everything not read yet; the reader is then at its end.
    Bytes rest();
    ByteView restView();

  private:
    // Checks that n bytes are left; marks the reader incomplete when they are not.
    bool want(size_t n);

    const uint8_t* _data = nullptr;
    size_t _size = 0;
    size_t _pos = 0;
    bool _incomplete = false;
};

}  // namespace ulx
