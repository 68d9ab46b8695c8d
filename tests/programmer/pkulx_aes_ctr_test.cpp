// AES-256-CTR of pkulx containers: the counter's low word wraps without carry, checked against
// counter blocks made by hand and encrypted one by one with OpenSSL's AES-256-ECB.
#include "programmer/pkulx_aes_ctr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/bytes.h"
#include "programmer/pkulx_checksums.h"

namespace ulx {
namespace {

PkulxAesKey sampleKey(std::array<uint8_t, 16> iv) {
    PkulxAesKey k;
    for (size_t i = 0; i < 32; ++i) k.key[i] = static_cast<uint8_t>(0x40 + 3 * i);
    k.iv = iv;
    return k;
}

// The key stream of the given counter blocks, one AES-256-ECB block each.
Bytes keyStream(const PkulxAesKey& k, const std::vector<std::array<uint8_t, 16>>& counters) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, k.key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out;
    for (const auto& c : counters) {
        uint8_t block[32];
        int len = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), block, &len, c.data(), 16), 1);
        out.insert(out.end(), block, block + 16);
    }
    return out;
}

TEST(PkulxAesCtr, LowWordWrapsWithoutCarry) {
    const struct {
        std::array<uint8_t, 16> iv;
        std::vector<std::array<uint8_t, 16>> counters;  // blocks 0, 1, 2, 3
    } cases[] = {
        // FF FF FF FE: the wrap falls between the second and the third block; byte 11 stays.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF, 0xFF, 0xFE},
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF, 0xFF, 0xFE},
          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF, 0xFF, 0xFF},
          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x00, 0x00, 0x00, 0x00},
          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x00, 0x00, 0x00, 0x01}}},
        // A carry inside the low word, none out of it.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFE},
         {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFE},
          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF},
          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x00},
          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x01}}},
        // The wrap right after the first block.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
         {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 1},
          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 2}}},
    };
    for (const auto& c : cases) {
        const PkulxAesKey k = sampleKey(c.iv);
        const Bytes stream = keyStream(k, c.counters);
        // Whole blocks, and a length that ends inside the last block.
        for (const size_t size : {size_t{64}, size_t{57}}) {
            Bytes data(size);
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
            Bytes enc = data;
            ASSERT_TRUE(pkulxAesCtr(enc.data(), enc.size(), k));
            for (size_t i = 0; i < size; ++i) ASSERT_EQ(enc[i], data[i] ^ stream[i]) << i;
            ASSERT_TRUE(pkulxAesCtr(enc.data(), enc.size(), k));
            EXPECT_EQ(enc, data);
        }
    }
}

// The key file: 48 raw bytes, or 96 hexadecimal digits with blanks and line ends anywhere.
TEST(PkulxAesCtr, KeyFileForms) {
    std::string raw;
    for (int i = 0; i < 48; ++i) raw.push_back(static_cast<char>(i == 47 ? '\n' : i));
    std::string hex;
    for (int i = 0; i < 48; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i % 2 ? "%02X" : "%02x", i);
        hex += b;
    }
    const struct {
        std::string content;
        bool ok;
        uint8_t last_iv;
    } cases[] = {
        {raw, true, '\n'},  // a raw key may end in a line-end byte: it is kept
        {hex, true, 47},
        {hex + "\n", true, 47},
        {" " + hex.substr(0, 1) + "\n" + hex.substr(1, 60) + "\t\r\n" + hex.substr(61), true, 47},
        {hex.substr(2), false, 0},           // 94 digits
        {hex + "00", false, 0},              // 98 digits
        {raw.substr(1), false, 0},           // 47 bytes
        {raw + "x", false, 0},               // 49 bytes
        {hex.substr(1) + "g", false, 0},     // not hexadecimal
        {"", false, 0},
    };
    for (const auto& c : cases) {
        std::string content = c.content;
        std::string why;
        const auto key = pkulxParseAesKey(content, &why);
        EXPECT_TRUE(content.empty()) << "the content is wiped";
        ASSERT_EQ(key.has_value(), c.ok) << c.content.size();
        if (!c.ok) {
            EXPECT_NE(why.find("96 hexadecimal digits"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(key->key[1], 1);
        EXPECT_EQ(key->iv[15], c.last_iv);
        Bytes both(key->key.begin(), key->key.end());
        both.insert(both.end(), key->iv.begin(), key->iv.end());
        EXPECT_EQ(key->crc(), pkulxCrc32(both));
    }
}

}  // namespace
}  // namespace ulx
