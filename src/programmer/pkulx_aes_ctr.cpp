#include "programmer/pkulx_aes_ctr.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/crypto.h"
#include "programmer/pkulx_checksums.h"

namespace ulx {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kKeyFileRawSize = 48;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

PkulxAesKey::~PkulxAesKey() {
    crypto::cleanse(key.data(), key.size());
    crypto::cleanse(iv.data(), iv.size());
}

uint32_t PkulxAesKey::crc() const {
    uint8_t both[48];
    std::copy(key.begin(), key.end(), both);
    std::copy(iv.begin(), iv.end(), both + key.size());
    const uint32_t crc = pkulxCrc32(both, sizeof both);
    crypto::cleanse(both, sizeof both);
    return crc;
}

std::optional<Bytes> pkulxKeyFileBytes(std::string& content, size_t size) {
    std::optional<Bytes> bytes;
    if (content.size() == size) {
        bytes = Bytes(content.begin(), content.end());
        crypto::cleanse(content);
        return bytes;
    }
    std::string digits;
    digits.reserve(content.size());
    bool only_hex = true;
    for (const char c : content) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) only_hex = false;
        digits.push_back(c);
    }
    crypto::cleanse(content);
    if (only_hex && digits.size() == 2 * size) bytes = parseHexText(digits);
    crypto::cleanse(digits);
    if (bytes && bytes->size() != size) {
        crypto::cleanse(*bytes);
        bytes.reset();
    }
    return bytes;
}

std::optional<PkulxAesKey> pkulxParseAesKey(std::string& content, std::string* why) {
    std::optional<Bytes> bytes = pkulxKeyFileBytes(content, kKeyFileRawSize);
    if (!bytes) {
        if (why) {
            *why = "expected the 32-byte key and the 16-byte IV: 48 bytes, or 96 hexadecimal "
                   "digits";
        }
        return std::nullopt;
    }
    PkulxAesKey out;
    std::copy_n(bytes->begin(), 32, out.key.begin());
    std::copy_n(bytes->begin() + 32, 16, out.iv.begin());
    crypto::cleanse(*bytes);
    return out;
}

// OpenSSL's counter mode counts the whole block up; the two agree until the low word wraps.
// So the data goes through it in runs that end at a wrap, each run started afresh with the
// counter block the container's rule gives.
bool pkulxAesCtr(uint8_t* data, size_t size, const PkulxAesKey& key) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    std::array<uint8_t, 16> counter = key.iv;
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.key.data(),
                                 counter.data()) == 1;
    while (ok && size > 0) {
        const uint64_t low = ulx_costruct_int(counter.data() + 12, 4, 4, true);
        const uint64_t blocks_to_wrap = (uint64_t{1} << 32) - low;
        const uint64_t run_bytes = blocks_to_wrap * kBlock;
        const size_t run = run_bytes < size ? static_cast<size_t>(run_bytes) : size;
        // EVP takes int lengths: pieces of at most 1 GiB, still within the run.
        for (size_t off = 0; ok && off < run;) {
            const size_t piece = std::min<size_t>(run - off, size_t{1} << 30);
            int len = 0;
            ok = EVP_EncryptUpdate(ctx.get(), data + off, &len, data + off,
                                   static_cast<int>(piece)) == 1 &&
                 static_cast<size_t>(len) == piece;
            off += piece;
        }
        data += run;
        size -= run;
        if (ok && size > 0) {
            // Past the wrap: the low word starts again at zero, the bytes before it unchanged.
            std::fill(counter.begin() + 12, counter.end(), 0);
            ok = EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, counter.data()) == 1;
        }
    }
    crypto::cleanse(counter.data(), counter.size());
    return ok;
}

}  // namespace ulx
