#include "base/utf8.h"

namespace ulx {

size_t utf8SequenceLength(const uint8_t* data, size_t size, size_t i) {
    const uint8_t lead = data[i];
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > size) return 0;
    if (data[i + 1] < low || data[i + 1] > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (data[i + k] < 0x80 || data[i + k] > 0xBF) return 0;
    }
    return length;
}

std::string decodeUtf8(const uint8_t* data, size_t size, Utf8Invalid invalid) {
    std::string text;
    text.reserve(size);
    size_t i = 0;
    while (i < size) {
        const size_t length = utf8SequenceLength(data, size, i);
        if (length == 0) {
            if (invalid == Utf8Invalid::Replace) text.append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        text.append(reinterpret_cast<const char*>(data + i), length);
        i += length;
    }
    return text;
}

}  // namespace ulx
