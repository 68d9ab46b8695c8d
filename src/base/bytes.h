// Byte strings and integer packing shared by every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulx {

using Bytes = std::vector<uint8_t>;

// A read-only window into bytes owned by someone else: valid as long as they live unchanged.
struct ByteView {
    const uint8_t* ptr = nullptr;
    size_t len = 0;

    const uint8_t* data() const { return ptr; }
    size_t size() const { return len; }
    bool empty() const { return len == 0; }
    const uint8_t* begin() const { return ptr; }
    const uint8_t* end() const { return ptr + len; }
    uint8_t operator[](size_t i) const { return ptr[i]; }
    Bytes bytes() const { return len ? Bytes(ptr, ptr + len) : Bytes(); }
};

// Builds an unsigned integer from the first n bytes of data, least significant byte first
// unless msb_first. Bytes beyond the end of data count as 0.
uint64_t ulx_costruct_int(const uint8_t* data, size_t size, size_t n, bool msb_first = false);
inline uint64_t ulx_costruct_int(const Bytes& data, size_t n, bool msb_first = false) {
    return ulx_costruct_int(data.data(), data.size(), n, msb_first);
}

// Splits value into n bytes, least significant first unless msb_first.
Bytes ulx_int_toarr(uint64_t value, size_t n, bool msb_first = false);

// Appends the n-byte little-endian (or big-endian) form of value to out.
void appendInt(Bytes& out, uint64_t value, size_t n, bool msb_first = false);

// Writes the n-byte form of value over out[offset, offset + n), growing out when it is shorter.
void writeInt(Bytes& out, size_t offset, uint64_t value, size_t n, bool msb_first = false);

// Two upper-case hexadecimal digits per byte, with separator between bytes ("0A1B" or "0A 1B").
std::string hexString(const uint8_t* data, size_t size, const char* separator = "");
inline std::string hexString(const Bytes& data, const char* separator = "") {
    return hexString(data.data(), data.size(), separator);
}
inline std::string hexString(ByteView data, const char* separator = "") {
    return hexString(data.data(), data.size(), separator);
}

// The bytes of a text of two hexadecimal digits per byte (either case), white space allowed
// between bytes; empty when the text is anything else. What was parsed before a refusal is
// wiped, so a key text leaves no partial copy behind.
std::optional<Bytes> parseHexText(const std::string& text);

}  // namespace ulx
