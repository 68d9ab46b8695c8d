// The LZ4 image field of a pkulx container: one block of the LZ4 block format (sequences of
// token, literals, offset and match length; the last holds literals only), with no frame
// around it, behind a 13-byte prefix (compressed length, uncompressed length, CRC-32 of the
// uncompressed image, 0). The board unpacks one sequence at a time into a buffer of 8192 bytes,
// so no sequence may be longer than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

// Source images stay below 4 MiB, so one LZ4 block always holds them.
constexpr size_t PKULX_MAX_IMAGE_SIZE = 4u * 1024 * 1024;
// The longest sequence, from its token to its last match-length byte.
constexpr size_t PKULX_LZ4_MAX_SEQUENCE = 8192;

// The stream of one block at liblz4's highest compression level, with every match too long for
// one sequence carried on in the sequences after it (the same bytes come out). Nothing, with
// the reason in *why, for an image of 4 MiB or more or one whose stream would need a sequence
// longer than 8192 bytes (a run of more than about 8 KiB of bytes that do not repeat).
std::optional<Bytes> pkulxLz4Compress(const uint8_t* image, size_t size, std::string* why);

// The image field's content before its zero fill: the prefix, then the stream.
std::optional<Bytes> pkulxLz4ImageField(const Bytes& image, std::string* why);

struct PkulxLz4Decoded {
    std::optional<Bytes> image;  // set on success
    std::string error;           // why not: "LZ4 stream damaged at byte N", ...
    size_t error_at = 0;         // offset in the stream where the fault was found
};

// Unpacks a stream that must give exactly `uncompressed_len` bytes (below 4 MiB), checking
// every sequence against the stream's end, the output's end, the bytes already written and the
// 8192-byte bound: nothing is ever read or written outside the buffers.
PkulxLz4Decoded pkulxLz4Decompress(const uint8_t* stream, size_t size, size_t uncompressed_len);

}  // namespace ulx
