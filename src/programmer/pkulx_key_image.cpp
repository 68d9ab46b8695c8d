/*
 * Builds the fixed-size payload that carries a bootloader key and a signing public key, recognises
 * such a payload by its FF bytes, and reads both keys from file contents. The signing key comes as
 * raw coordinates or as PEM, and both forms end as the same 64 bytes once OpenSSL has confirmed
 * the point. Only the bootloader key is handled as a secret: its input and the working copy are
 * wiped, while the public key's input is left as it is.
 */
#include "programmer/pkulx_key_image.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "programmer/pkulx_aes_ctr.h"

namespace ulx {

namespace {

constexpr size_t kBootloaderKeySize = 16;
constexpr size_t kSigningKeySize = 64;
constexpr size_t kCoordinate = 32;
// Where the keys stand in the payload.
constexpr size_t kBootloaderKeyAt = 2;
// Two markers, the 16-byte key and four markers come first, so this is 22; 22 + 64 + 2 closing
// markers gives the 88 of PKULX_KEY_PAYLOAD_SIZE.
constexpr size_t kSigningKeyAt = 2 + 16 + 4;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// T appears only in the return type, so callers must name it.
template <typename T>
std::optional<T> refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return std::nullopt;
}

// A P-256 public key from its uncompressed point (04, X, Y); nothing when it is not one.
Pkey p256FromPoint(const std::array<uint8_t, 64>& xy) {
    uint8_t point[1 + kSigningKeySize];
    point[0] = 0x04;
    std::copy(xy.begin(), xy.end(), point + 1);
    Pkey none(nullptr, EVP_PKEY_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                         sizeof point) != 1) {
        return none;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    // EVP_PKEY_fromdata allocates the key into raw, and the handle returned below takes ownership
    // of it.
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return none;
    }
    return Pkey(raw, EVP_PKEY_free);
}

bool onCurve(EVP_PKEY* key) {
    // A context that cannot be created counts as a failed check, so the key is refused.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    return check && EVP_PKEY_public_check(check.get()) == 1;
}

}  // namespace

Bytes pkulxKeyPayload(const std::array<uint8_t, 16>& bootloader_key,
                      const std::array<uint8_t, 64>& signing_public_key) {
    // The fill supplies the markers: after both copies, bytes 0-1, 18-21 and 86-87 are what
    // remains of it.
    Bytes payload(PKULX_KEY_PAYLOAD_SIZE, 0xFF);
    std::copy(bootloader_key.begin(), bootloader_key.end(), payload.begin() + kBootloaderKeyAt);
    std::copy(signing_public_key.begin(), signing_public_key.end(),
              payload.begin() + kSigningKeyAt);
    return payload;
}

bool pkulxKeyPayloadMarked(ByteView field) {
    // The lambda below indexes without bounds checks, so short fields must leave here; longer ones
    // pass, with the bytes after 88 ignored.
    if (field.size() < PKULX_KEY_PAYLOAD_SIZE) return false;
    auto ff = [&field](size_t from, size_t n) {
        return std::all_of(field.begin() + from, field.begin() + from + n,
                           [](uint8_t b) { return b == 0xFF; });
    };
    return ff(0, 2) && ff(kBootloaderKeyAt + kBootloaderKeySize, 4) &&
           ff(kSigningKeyAt + kSigningKeySize, 2);
}

std::optional<std::array<uint8_t, 16>> pkulxParseBootloaderKey(std::string& content,
                                                               std::string* why) {
    std::optional<Bytes> bytes = pkulxKeyFileBytes(content, kBootloaderKeySize);
    if (!bytes) {
        return refuse<std::array<uint8_t, 16>>(
            why, "expected the 16-byte bootloader key: 16 bytes, or 32 hexadecimal digits");
    }
    std::array<uint8_t, 16> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // The array returned is a further copy of the key, and wiping that one is up to the caller.
    crypto::cleanse(*bytes);
    return key;
}

std::optional<std::array<uint8_t, 64>> pkulxParseSigningPublicKey(const Bytes& content,
                                                                  std::string* why) {
    using Key = std::array<uint8_t, 64>;
    Key xy{};
    // Length alone selects the raw form; a PEM P-256 key is well over 64 characters, so the two
    // cannot be confused.
    if (content.size() == kSigningKeySize) {
        std::copy(content.begin(), content.end(), xy.begin());
        const Pkey key = p256FromPoint(xy);
        if (!key || !onCurve(key.get())) {
            return refuse<Key>(why, "the 64 bytes are no point of the P-256 curve");
        }
        return xy;
    }
    // The BIO reads straight from content without copying it, so content must outlive it.
    Bio bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
             EVP_PKEY_free);
    if (!key) {
        return refuse<Key>(why, "expected a PEM public key or 64 bytes (X then Y)");
    }
    char group[64] = {};
    size_t group_len = 0;
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_len) != 1 ||
        std::string(group, group_len) != "prime256v1") {
        return refuse<Key>(why, "the PEM key is no P-256 (prime256v1) public key");
    }
    // Both start null so that OpenSSL allocates them. The owners below are set up before the
    // result is tested, so x is freed even when reading y fails.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                     EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    const Bn bx(x, BN_free);
    const Bn by(y, BN_free);
    // Padding on the left keeps each coordinate at 32 bytes: an X with a leading zero byte has
    // only 31 significant ones, and unpadded it would shift. Testing got first keeps null numbers
    // out of the conversion.
    if (!got || BN_bn2binpad(x, xy.data(), kCoordinate) != kCoordinate ||
        BN_bn2binpad(y, xy.data() + kCoordinate, kCoordinate) != kCoordinate ||
        !onCurve(key.get())) {
        return refuse<Key>(why, "the PEM key's point cannot be read");
    }
    return xy;
}

}  // namespace ulx
