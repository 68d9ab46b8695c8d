// The LZ4 stream of pkulx containers: made at liblz4's highest level, no sequence over 8192
// bytes, unpacked by a decoder that stops at every fault with the byte it was found at.
#include "programmer/pkulx_lz4.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include "base/bytes.h"
#include "support/pkulx_packer.h"

namespace ulx {
namespace {

using testing::firmwareLike;

Bytes noise(size_t n, uint32_t seed) { return testing::noiseBytes(n, seed); }

// The length of every sequence of a stream (token to last match-length byte).
std::vector<size_t> sequenceLengths(const Bytes& s) {
    std::vector<size_t> out;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t at = pos;
        const uint8_t token = s[pos++];
        size_t lit = token >> 4;
        if (lit == 15) {
            while (s[pos] == 255) lit += s[pos++];
            lit += s[pos++];
        }
        pos += lit;
        if (pos < s.size()) {
            pos += 2;
            if ((token & 15) == 15) {
                while (s[pos] == 255) ++pos;
                ++pos;
            }
        }
        out.push_back(pos - at);
    }
    return out;
}

TEST(PkulxLz4, StreamsUnpackToTheImageAndKeepTheSequenceBound) {
    Bytes padded = firmwareLike(200000, 3);
    padded.resize(3 * 1024 * 1024, 0xFF);  // a long erased-flash tail: one match of 3 MiB
    padded.push_back(1);
    const struct {
        const char* what;
        Bytes image;
    } cases[] = {
        {"one byte", Bytes{0x42}},
        {"firmware-like", firmwareLike(100000, 1)},
        {"firmware with a long fill", padded},
        {"runs of one byte", Bytes(70000, 0)},
        {"noise shorter than a sequence", noise(8000, 9)},
        {"just below 4 MiB", firmwareLike(PKULX_MAX_IMAGE_SIZE - 1, 5)},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto stream = pkulxLz4Compress(c.image.data(), c.image.size(), &why);
        ASSERT_TRUE(stream.has_value()) << c.what << ": " << why;
        for (const size_t n : sequenceLengths(*stream)) ASSERT_LE(n, 8192u) << c.what;
        // liblz4's own decoder agrees.
        Bytes back(c.image.size());
        ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(stream->data()),
                                      reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(stream->size()),
                                      static_cast<int>(back.size())),
                  static_cast<int>(c.image.size()))
            << c.what;
        EXPECT_EQ(back, c.image) << c.what;
        const PkulxLz4Decoded ours = pkulxLz4Decompress(stream->data(), stream->size(),
                                                        c.image.size());
        ASSERT_TRUE(ours.image.has_value()) << c.what << ": " << ours.error;
        EXPECT_EQ(*ours.image, c.image) << c.what;
    }
    // The 3 MiB match needed more than one sequence: its length bytes alone pass 8192.
    const auto stream = pkulxLz4Compress(padded.data(), padded.size(), nullptr);
    EXPECT_GT(sequenceLengths(*stream).size(), 2u);
}

TEST(PkulxLz4, ImagesThatCannotBeStreamedAreRefused) {
    const struct {
        Bytes image;
        const char* why;
    } cases[] = {
        {noise(9000, 1), "longer than 8192"},
        {[] {
             Bytes b = firmwareLike(100, 1);
             const Bytes tail = noise(20000, 2);
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }(),
         "longer than 8192"},
        {Bytes(PKULX_MAX_IMAGE_SIZE, 0), "4 MiB or more"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(pkulxLz4Compress(c.image.data(), c.image.size(), &why).has_value());
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_FALSE(pkulxLz4ImageField(c.image, nullptr).has_value());
    }
}

TEST(PkulxLz4, FieldHasItsPrefix) {
    const Bytes image = firmwareLike(5000, 4);
    const auto field = pkulxLz4ImageField(image, nullptr);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(ulx_costruct_int(*field, 4), field->size() - 13);
    EXPECT_EQ(ulx_costruct_int(field->data() + 4, 4, 4), image.size());
    EXPECT_EQ((*field)[12], 0);
}

// Every fault stops the decoder where it was found; nothing is read or written beyond a buffer
// (the sanitizer build watches that).
TEST(PkulxLz4, DamagedStreamsAreCaught) {
    const struct {
        const char* what;
        Bytes stream;
        size_t uncompressed;
        const char* error;
    } cases[] = {
        {"empty", {}, 0, "damaged at byte 0"},
        {"literals past the end", {0x50, 1, 2}, 5, "damaged at byte 0"},
        {"literals past the output", {0x30, 1, 2, 3}, 2, "damaged at byte 0"},
        {"length bytes cut", {0xF0, 255}, 300, "damaged at byte 2"},
        {"offset cut", {0x10, 7, 1}, 10, "damaged at byte 2"},
        // One literal, a match of 8 and five last literals: 14 bytes (offset 1 is right).
        {"offset 0", {0x14, 7, 0, 0, 0x50, 1, 2, 3, 4, 5}, 14, "damaged at byte 2"},
        {"offset before the start", {0x14, 7, 2, 0, 0x50, 1, 2, 3, 4, 5}, 14, "damaged at byte 2"},
        {"match into the last five bytes", {0x15, 7, 1, 0, 0x50, 1, 2, 3, 4, 5}, 14,
         "damaged at byte 0"},
        {"match past the output", {0x1F, 7, 1, 0, 200, 0x50, 1, 2, 3, 4, 5}, 50,
         "damaged at byte 0"},
        {"match within 12 bytes of the end", {0x10, 7, 1, 0, 0x50, 1, 2, 3, 4, 5}, 11,
         "damaged at byte 2"},
        {"match with less than 8 stream bytes after it", {0x14, 7, 1, 0, 0x40, 1, 2, 3, 4}, 13,
         "damaged at byte 2"},
        {"no last sequence", {0x10, 7, 1, 0}, 5, "damaged at byte 2"},
        {"short output", {0x20, 1, 2}, 3, "ends after 2 of 3 bytes"},
        {"4 MiB", {0x00}, PKULX_MAX_IMAGE_SIZE, "4 MiB or more"},
    };
    for (const auto& c : cases) {
        const PkulxLz4Decoded r = pkulxLz4Decompress(c.stream.data(), c.stream.size(),
                                                     c.uncompressed);
        EXPECT_FALSE(r.image.has_value()) << c.what;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
    }
    // The right form of the rows above unpacks, with liblz4's decoder agreeing.
    const Bytes good{0x14, 7, 1, 0, 0x50, 1, 2, 3, 4, 5};
    const PkulxLz4Decoded ok = pkulxLz4Decompress(good.data(), good.size(), 14);
    ASSERT_TRUE(ok.image.has_value()) << ok.error;
    char back[14];
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(good.data()), back, 10, 14), 14);
    EXPECT_EQ(Bytes(back, back + 14), *ok.image);
    // One sequence of 9000 literals: a stream that would overrun the board's buffer.
    Bytes stream{0xF0};
    size_t rest = 9000 - 15;
    for (; rest >= 255; rest -= 255) stream.push_back(255);
    stream.push_back(static_cast<uint8_t>(rest));
    stream.resize(stream.size() + 9000, 0x33);
    const PkulxLz4Decoded r = pkulxLz4Decompress(stream.data(), stream.size(), 9000);
    EXPECT_FALSE(r.image.has_value());
    EXPECT_EQ(r.error, "LZ4 sequence at byte 0 is longer than 8192 bytes");
}

}  // namespace
}  // namespace ulx
