/*
 * Assembles container files byte by byte, with checksums that match their content. pkulxPack
 * builds the inner container and, for an extended file, hands it with its section records to
 * pkulxSign, which puts the signature block in front. Order matters throughout: fields come before
 * the CRCs that cover them, CRCs before encryption, and the MD5 last. After changing a file, call
 * pkulxFixCrcs first and pkulxResign second, because the MD5 covers the CRCs.
 */
#include "support/pkulx_packer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ulx::testing {

namespace {

constexpr uint8_t kMagic[14] = {0x2E, 0x70, 0x6B, 0x75, 0x6C, 0x78, 0x86,
                                0xCA, 0xD5, 0x22, 0xC5, 0x0C, 0x44, 0x94};
constexpr size_t kSignatureSize = 64;
constexpr size_t kHeaderSize = 80;
constexpr size_t kSegmentSize = 32;
constexpr uint8_t kObjAes = 2;

void putLe(Bytes& out, size_t off, uint64_t value, size_t n) { writeInt(out, off, value, n); }

uint32_t getLe32(const Bytes& in, size_t off) {
    return static_cast<uint32_t>(ulx_costruct_int(in.data() + off, in.size() - off, 4));
}

std::string asciiOnly(const std::string& name) {
    std::string out;
    for (char c : name) {
        // The cast matters where char is signed: bytes above 0x7F would be negative there and pass
        // the test. Such bytes are dropped, not replaced.
        if (static_cast<unsigned char>(c) <= 0x7F) out.push_back(c);
    }
    return out;
}

}  // namespace

uint32_t pkulxCrc32(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

Bytes pkulxMd5(const uint8_t* data, size_t size) {
    Bytes out(16);
    unsigned int len = 0;
    if (EVP_Digest(data, size, out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
        throw std::runtime_error("MD5 failed");
    }
    return out;
}

// Encrypts counter blocks with plain ECB and XORs them onto the data. OpenSSL's own CTR mode
// carries through all 16 counter bytes, so it would give other output once the low 32 bits wrap.
Bytes pkulxAesCtr(const Bytes& data, const std::array<uint8_t, 32>& key,
                  const std::array<uint8_t, 16>& iv) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw std::runtime_error("AES-256 set-up failed");
    }
    std::array<uint8_t, 16> counter = iv;
    Bytes out(data.size());
    uint8_t stream[32];
    for (size_t off = 0; off < data.size(); off += 16) {
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), stream, &len, counter.data(), 16) != 1 || len != 16) {
            // The wipe at the end is not reached when this throws, so it is done here as well.
            OPENSSL_cleanse(stream, sizeof stream);
            OPENSSL_cleanse(counter.data(), counter.size());
            throw std::runtime_error("AES-256 failed");
        }
        // The last block may be short; the rest of its key stream is unused and the output is as
        // long as the input.
        for (size_t i = 0; i < 16 && off + i < data.size(); ++i) {
            out[off + i] = data[off + i] ^ stream[i];
        }
        // Only the last four bytes count, big-endian, wrapping without carry.
        for (int i = 15; i >= 12; --i) {
            // 00 00 00 FF becomes 00 00 01 00: a byte that wraps to 0 passes the carry on, any
            // other ends it. FF FF FF FF becomes all zeros and byte 11 stays as it was.
            if (++counter[static_cast<size_t>(i)] != 0) break;
        }
    }
    // The key stream and the counter block are as secret as the key.
    OPENSSL_cleanse(stream, sizeof stream);
    OPENSSL_cleanse(counter.data(), counter.size());
    return out;
}

Bytes pkulxInner(const PkulxImage& image) {
    const uint8_t obj = static_cast<uint8_t>(image.obj | (image.aes_key ? kObjAes : 0));
    Bytes field = image.image;
    // Rounds up to whole 16-byte blocks: 100 bytes become 112, while 32 stay 32 and an empty image
    // stays empty. The header stores this padded size.
    field.resize((field.size() + 15) / 16 * 16, 0);

    Bytes inner(kHeaderSize + kSegmentSize, 0);
    putLe(inner, 4, image.base_addr, 4);
    putLe(inner, 8, field.size(), 4);
    putLe(inner, 12, image.timestamp, 8);
    // Non-ASCII bytes go before the cut, so they use up none of the 31 places. The name ends at
    // byte 50 at the latest, which leaves byte 51 as its zero terminator.
    const std::string name = asciiOnly(image.filename).substr(0, 31);
    std::memcpy(inner.data() + 20, name.data(), name.size());
    inner[52] = 1;  // format version
    inner[53] = image.type;
    inner[54] = obj;
    putLe(inner, 55, image.version_app, 4);
    inner[59] = image.chip;
    inner[60] = image.family;
    putLe(inner, 61, image.se_version, 4);
    std::copy_n(image.product_id.begin(), std::min<size_t>(image.product_id.size(), 16),
                inner.begin() + 88);
    inner.insert(inner.end(), field.begin(), field.end());
    pkulxFixCrcs(inner, 0);
    // pkulxFixCrcs leaves the segment alone when the "AES" flag is set; set it in clear here.
    const uint32_t header_crc = getLe32(inner, 0);
    // The copy of the header CRC lies inside the range of the segment CRC, so it has to be written
    // first.
    putLe(inner, 84, header_crc, 4);
    putLe(inner, 80, pkulxCrc32(inner.data() + 84, inner.size() - 84), 4);

    if (image.aes_key) {
        // Encrypted after the CRCs are set, so the segment CRC is that of the clear content and is
        // itself encrypted. The header stays in clear.
        Bytes tail(inner.begin() + kHeaderSize, inner.end());
        tail = pkulxAesCtr(tail, *image.aes_key, image.aes_iv);
        std::copy(tail.begin(), tail.end(), inner.begin() + kHeaderSize);
    }
    return inner;
}

std::vector<PkulxSection> pkulxSections(const PkulxImage& image) {
    std::vector<PkulxSection> sections;
    if (image.lz4_section) {
        PkulxSection s{4, Bytes(16)};
        for (size_t i = 0; i < 4; ++i) putLe(s.value, 4 * i, (*image.lz4_section)[i], 4);
        sections.push_back(s);
    }
    if (image.aes_key) {
        // The record holds a CRC over the 32 key bytes followed by the 16 IV bytes.
        Bytes key_iv(image.aes_key->begin(), image.aes_key->end());
        key_iv.insert(key_iv.end(), image.aes_iv.begin(), image.aes_iv.end());
        sections.push_back({2, ulx_int_toarr(pkulxCrc32(key_iv), 4)});
        OPENSSL_cleanse(key_iv.data(), key_iv.size());
    }
    // Padded as in pkulxInner, so the CRC matches the clear field there. The MD5 further down
    // covers the image without padding.
    Bytes field = image.image;
    field.resize((field.size() + 15) / 16 * 16, 0);
    sections.push_back({3, ulx_int_toarr(pkulxCrc32(field), 4)});
    const std::string name = asciiOnly(image.filename);
    sections.push_back({0, Bytes(name.begin(), name.end())});
    sections.push_back({1, image.source_md5.empty()
                               ? pkulxMd5(image.image.data(), image.image.size())
                               : image.source_md5});
    return sections;
}

Bytes pkulxSign(const Bytes& inner, const std::vector<PkulxSection>& sections, size_t gap) {
    Bytes file(kSignatureSize, 0);
    std::memcpy(file.data(), kMagic, sizeof kMagic);
    for (const auto& s : sections) {
        appendInt(file, s.type, 2);
        appendInt(file, s.value.size(), 4);
        file.insert(file.end(), s.value.begin(), s.value.end());
    }
    file.resize(file.size() + gap, 0);
    // Records and gap are in place by now. A single record with a 4-byte value takes 2 + 4 + 4
    // bytes, so without a gap the container starts at 64 + 10 = 74.
    const size_t container_offset = file.size();
    file.insert(file.end(), inner.begin(), inner.end());
    putLe(file, 30, kSignatureSize, 2);
    putLe(file, 32, sections.size(), 2);
    putLe(file, 34, container_offset, 4);
    putLe(file, 38, file.size(), 4);
    pkulxResign(file);
    return file;
}

Bytes pkulxPack(const PkulxImage& image) {
    Bytes inner = pkulxInner(image);
    if (!image.extended) return inner;
    return pkulxSign(inner, pkulxSections(image));
}

void pkulxResign(Bytes& file) {
    if (file.size() < kSignatureSize) return;
    // The magic fills bytes 0 to 13 and the MD5 bytes 14 to 29, so the sum starts right behind
    // itself at 30.
    const Bytes md5 = pkulxMd5(file.data() + 30, file.size() - 30);
    std::copy(md5.begin(), md5.end(), file.begin() + 14);
}

void pkulxFixCrcs(Bytes& file, size_t off) {
    if (file.size() < off + kHeaderSize + kSegmentSize) return;
    const uint32_t header_crc = pkulxCrc32(file.data() + off + 4, kHeaderSize - 4);
    putLe(file, off, header_crc, 4);
    // An encrypted segment cannot be patched in place without the key, so only the header CRC is
    // renewed.
    if ((file[off + 54] & kObjAes) != 0) return;
    putLe(file, off + 84, header_crc, 4);
    // Covers everything up to the end of the file, so the container must be the last thing in it.
    putLe(file, off + 80, pkulxCrc32(file.data() + off + 84, file.size() - off - 84), 4);
}

size_t pkulxContainerOffset(const Bytes& file) { return getLe32(file, 34); }

std::optional<Bytes> pkulxLz4Field(const Bytes& image) {
    Bytes stream;
    const size_t n = image.size();
    stream.push_back(static_cast<uint8_t>(std::min<size_t>(n, 15) << 4));
    // A length of 15 or more continues in extra bytes, and one below 255 ends it. For 300 bytes
    // the token is 0xF0 and 285 follows as 255 and 30; for exactly 15 a single 0 follows.
    if (n >= 15) {
        size_t rest = n - 15;
        while (rest >= 255) {
            stream.push_back(255);
            rest -= 255;
        }
        stream.push_back(static_cast<uint8_t>(rest));
    }
    stream.insert(stream.end(), image.begin(), image.end());
    // The limit includes the token and length bytes, so the largest image that fits has 8159
    // bytes.
    if (stream.size() > 8192) return std::nullopt;
    Bytes field;
    appendInt(field, stream.size(), 4);
    appendInt(field, n, 4);
    appendInt(field, pkulxCrc32(image), 4);
    field.push_back(0);
    field.insert(field.end(), stream.begin(), stream.end());
    return field;
}

}  // namespace ulx::testing
