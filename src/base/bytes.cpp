/*
 * Converts between integers, byte strings and hexadecimal text. Reading an integer is delegated to
 * ByteReader's padded read, while appendInt and writeInt split one with the same shift rule, at
 * the end of a buffer or over a place inside it.
 */
#include "base/bytes.h"

#include <openssl/crypto.h>

#include <cctype>

#include "base/byte_reader.h"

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
        // For 0x0102 in two bytes, msb_first takes shift 1 then 0 and gives 01 02. Positions
        // beyond the eighth byte are written as 0, since shifting by 64 bits or more is undefined.
        out.push_back(shift < 8 ? static_cast<uint8_t>(value >> (8 * shift)) : 0);
    }
}

void writeInt(Bytes& out, size_t offset, uint64_t value, size_t n, bool msb_first) {
    // Any gap between the old end and offset is filled with zeros by the resize.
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

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The digits go straight into the result (no temporary copies of the text).
std::optional<Bytes> parseHexText(const std::string& text) {
    Bytes out;
    // Each byte uses up two characters, so this capacity is enough and the vector does not
    // reallocate; the wipe on refusal therefore covers the only buffer the digits went to.
    out.reserve(text.size() / 2);
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const int high = hexDigit(text[i]);
        // A lone last digit, or a space inside a pair as in "0 A", gives -1 and refuses the whole
        // text.
        const int low = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
            if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return out;
}

}  // namespace ulx
