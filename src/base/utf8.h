// UTF-8 text of bytes from outside: well-formed sequences (no overlong forms, no surrogates,
// nothing above U+10FFFF) are kept as they are; what happens to the other bytes is the caller's
// choice, one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace ulx {

enum class Utf8Invalid {
    Drop,     // left out
    Replace,  // each becomes U+FFFD
};

// Length of the well-formed sequence starting at data[i], or 0 when there is none.
size_t utf8SequenceLength(const uint8_t* data, size_t size, size_t i);

std::string decodeUtf8(const uint8_t* data, size_t size, Utf8Invalid invalid);
inline std::string decodeUtf8(const Bytes& data, Utf8Invalid invalid) {
    return decodeUtf8(data.data(), data.size(), invalid);
}

}  // namespace ulx
