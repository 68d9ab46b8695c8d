#include "programmer/pkulx_lz4.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "programmer/pkulx_checksums.h"

namespace ulx {

namespace {

constexpr size_t kMinMatch = 4;
constexpr size_t kPrefixSize = 13;
// The block format's end rules, as liblz4's decoder holds them: a sequence followed by a match
// ends its literals at least 12 bytes before the end of the output and 8 bytes before the end
// of the stream, and a match ends at least 5 bytes before the end of the output (so the last 5
// bytes are always literals).
constexpr size_t kMatchStartLimit = 12;
constexpr size_t kStreamTailLimit = 8;
constexpr size_t kLastLiterals = 5;

// One sequence of a block: literals taken from the source, then a match (none in the last).
struct Sequence {
    size_t literal_at = 0;
    size_t literals = 0;
    uint16_t offset = 0;
    size_t match = 0;  // 0: the last sequence
};

size_t lengthBytes(size_t extra) { return extra < 15 ? 0 : (extra - 15) / 255 + 1; }

size_t sequenceSize(size_t literals, size_t match) {
    size_t n = 1 + lengthBytes(literals) + literals;
    if (match > 0) n += 2 + lengthBytes(match - kMinMatch);
    return n;
}

// The longest match whose offset and length bytes fit in `budget` bytes (at least 3).
size_t longestMatch(size_t budget) {
    const size_t ext = budget - 2;
    return (ext == 0 ? 14 : 255 * ext + 14) + kMinMatch;
}

void putLength(Bytes& out, size_t extra) {
    if (extra < 15) return;
    extra -= 15;
    while (extra >= 255) {
        out.push_back(255);
        extra -= 255;
    }
    out.push_back(static_cast<uint8_t>(extra));
}

void putSequence(Bytes& out, const uint8_t* source, const Sequence& s) {
    const size_t lit_code = std::min<size_t>(s.literals, 15);
    const size_t match_code = s.match ? std::min<size_t>(s.match - kMinMatch, 15) : 0;
    out.push_back(static_cast<uint8_t>(lit_code << 4 | match_code));
    putLength(out, s.literals);
    out.insert(out.end(), source + s.literal_at, source + s.literal_at + s.literals);
    if (s.match == 0) return;
    out.push_back(static_cast<uint8_t>(s.offset & 0xFF));
    out.push_back(static_cast<uint8_t>(s.offset >> 8));
    putLength(out, s.match - kMinMatch);
}

// Reads a length's extension bytes; false when the stream ends inside them.
bool readLength(const uint8_t* in, size_t size, size_t& pos, size_t& length) {
    if (length != 15) return true;
    for (;;) {
        if (pos >= size) return false;
        const uint8_t b = in[pos++];
        length += b;
        if (b != 255) return true;
    }
}

}  // namespace

std::optional<Bytes> pkulxLz4Compress(const uint8_t* image, size_t size, std::string* why) {
    auto refuse = [why](const std::string& text) -> std::optional<Bytes> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (size >= PKULX_MAX_IMAGE_SIZE) return refuse("the image is 4 MiB or more");
    const int bound = LZ4_compressBound(static_cast<int>(size));
    std::vector<char> block(static_cast<size_t>(std::max(bound, 1)));
    const int n = LZ4_compress_HC(reinterpret_cast<const char*>(image), block.data(),
                                  static_cast<int>(size), bound, LZ4HC_CLEVEL_MAX);
    if (n <= 0) return refuse("LZ4 compression failed");
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    const size_t in_size = static_cast<size_t>(n);

    // liblz4 knows no bound on a sequence: take its block apart and write it again, a match
    // that is too long for one sequence carried on by sequences without literals.
    Bytes out;
    out.reserve(in_size + 64);
    size_t pos = 0;
    size_t produced = 0;
    while (pos < in_size) {
        const size_t at = pos;
        const uint8_t token = in[pos++];
        Sequence s;
        s.literals = token >> 4;
        if (!readLength(in, in_size, pos, s.literals) || s.literals > in_size - pos) {
            return refuse("LZ4 compression gave a damaged block");
        }
        s.literal_at = produced;
        pos += s.literals;
        produced += s.literals;
        if (pos < in_size) {
            if (in_size - pos < 2) return refuse("LZ4 compression gave a damaged block");
            s.offset = static_cast<uint16_t>(in[pos] | in[pos + 1] << 8);
            pos += 2;
            s.match = token & 15;
            if (!readLength(in, in_size, pos, s.match)) {
                return refuse("LZ4 compression gave a damaged block");
            }
            s.match += kMinMatch;
        }
        if (produced > size || s.match > size - produced) {
            return refuse("LZ4 compression gave a damaged block");
        }
        if (sequenceSize(s.literals, s.match ? kMinMatch : 0) > PKULX_LZ4_MAX_SEQUENCE) {
            return refuse("the LZ4 stream would hold a sequence of " +
                          std::to_string(sequenceSize(s.literals, s.match)) +
                          " bytes (at byte " + std::to_string(at) +
                          "), longer than 8192: too many bytes in a row that do not repeat");
        }
        size_t match = s.match;
        Sequence piece = s;
        while (match > 0 && sequenceSize(piece.literals, match) > PKULX_LZ4_MAX_SEQUENCE) {
            const size_t budget = PKULX_LZ4_MAX_SEQUENCE - (1 + lengthBytes(piece.literals) +
                                                            piece.literals);
            size_t take = longestMatch(budget);
            // What is left must still make a match, and one that starts as far from the end of
            // the block as the whole match did.
            if (match - take < 4 * kMinMatch) take = match - 4 * kMinMatch;
            piece.match = take;
            putSequence(out, image, piece);
            match -= take;
            piece = Sequence{produced, 0, s.offset, 0};
        }
        piece.match = match;
        putSequence(out, image, piece);
        produced += s.match;
    }
    if (produced != size) return refuse("LZ4 compression gave a damaged block");
    // The stream is proven before it is used: it must give the image back.
    const PkulxLz4Decoded back = pkulxLz4Decompress(out.data(), out.size(), size);
    if (!back.image || *back.image != Bytes(image, image + size)) {
        return refuse("LZ4 compression gave a block that does not unpack to the image");
    }
    return out;
}

std::optional<Bytes> pkulxLz4ImageField(const Bytes& image, std::string* why) {
    std::optional<Bytes> stream = pkulxLz4Compress(image.data(), image.size(), why);
    if (!stream) return std::nullopt;
    Bytes field;
    field.reserve(kPrefixSize + stream->size() + 16);
    appendInt(field, stream->size(), 4);
    appendInt(field, image.size(), 4);
    appendInt(field, pkulxCrc32(image), 4);
    field.push_back(0);
    field.insert(field.end(), stream->begin(), stream->end());
    return field;
}

PkulxLz4Decoded pkulxLz4Decompress(const uint8_t* in, size_t size, size_t uncompressed_len) {
    PkulxLz4Decoded r;
    auto damaged = [&r](size_t at) {
        r.error_at = at;
        r.error = "LZ4 stream damaged at byte " + std::to_string(at);
        return r;
    };
    if (uncompressed_len >= PKULX_MAX_IMAGE_SIZE) {
        r.error = "LZ4 uncompressed length " + std::to_string(uncompressed_len) +
                  " is 4 MiB or more";
        return r;
    }
    Bytes out(uncompressed_len);
    size_t written = 0;
    size_t pos = 0;
    for (;;) {
        const size_t at = pos;
        if (pos >= size) return damaged(pos);
        const uint8_t token = in[pos++];
        size_t literals = token >> 4;
        if (!readLength(in, size, pos, literals)) return damaged(pos);
        if (literals > size - pos || literals > uncompressed_len - written) return damaged(at);
        if (literals > 0) std::memcpy(out.data() + written, in + pos, literals);
        pos += literals;
        written += literals;
        if (pos == size) {
            if (pos - at > PKULX_LZ4_MAX_SEQUENCE) {
                r.error_at = at;
                r.error = "LZ4 sequence at byte " + std::to_string(at) + " is longer than 8192 bytes";
                return r;
            }
            break;  // the last sequence: literals only
        }
        if (size - pos < kStreamTailLimit || uncompressed_len - written < kMatchStartLimit) {
            return damaged(pos);
        }
        const size_t offset = in[pos] | static_cast<size_t>(in[pos + 1]) << 8;
        if (offset == 0 || offset > written) return damaged(pos);
        pos += 2;
        size_t match = token & 15;
        if (!readLength(in, size, pos, match)) return damaged(pos);
        match += kMinMatch;
        if (match > uncompressed_len - written - kLastLiterals) return damaged(at);
        if (pos - at > PKULX_LZ4_MAX_SEQUENCE) {
            r.error_at = at;
            r.error = "LZ4 sequence at byte " + std::to_string(at) + " is longer than 8192 bytes";
            return r;
        }
        uint8_t* dst = out.data() + written;
        const uint8_t* src = dst - offset;
        if (offset >= match) {
            std::memcpy(dst, src, match);
        } else {
            // Overlapping: each byte may be one this match has just written.
            for (size_t i = 0; i < match; ++i) dst[i] = src[i];
        }
        written += match;
    }
    if (written != uncompressed_len) {
        r.error_at = size;
        r.error = "LZ4 stream ends after " + std::to_string(written) + " of " +
                  std::to_string(uncompressed_len) + " bytes";
        return r;
    }
    r.image = std::move(out);
    return r;
}

}  // namespace ulx
