// The packer and verify together: every image type and flag combination packs, decodes,
// verifies and gives its image back; what the format forbids is refused; a wrong key, a
// damaged stream and a cut file are told apart.
#include "programmer/pkulx_verify.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "programmer/message.h"
#include "programmer/pkulx_checksums.h"
#include "programmer/pkulx_key_image.h"
#include "programmer/pkulx_lz4.h"
#include "programmer/pkulx_packer.h"
#include "support/pkulx_packer.h"

namespace ulx {
namespace {

using S = ULXProgSign;

using testing::firmwareLike;

// Key byte i is seed + i, so two neighbouring seeds such as 0x30 and 0x31 give keys that differ in
// each of the 32 bytes.
PkulxAesKey key(uint8_t seed, std::array<uint8_t, 16> iv = {}) {
    PkulxAesKey k;
    for (size_t i = 0; i < 32; ++i) k.key[i] = static_cast<uint8_t>(seed + i);
    k.iv = iv;
    return k;
}

// The last four bytes FF FF FF FE: the counter wraps inside the segment and image field.
const std::array<uint8_t, 16> kWrapIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF,
                                         0xFF, 0xFE};

// Builds a request the packer accepts for each type as long as the image is suitable. KEY and SE
// images have no flash address, so their base is 0, and a KEY image also carries no version.
// Encryption, compression and the plain form are left for the caller to set.
PkulxPackRequest request(uint8_t type, Bytes image) {
    PkulxPackRequest r;
    r.header.type = type;
    r.header.base_addr = type == S::PKULX_TYPE_KEY || type == S::PKULX_TYPE_SE ? 0 : 0x08006000;
    r.header.timestamp = 1700000000;
    r.header.filename = "image-" + std::to_string(type) + ".bin";
    r.header.family = S::FAMILY_EFR32MG24;
    r.header.chip = 33;
    r.header.version_app = type == S::PKULX_TYPE_KEY ? 0 : 0x01020304;
    r.image = std::move(image);
    return r;
}

// Both inputs hold counting bytes, B0 to BF and 00 to 3F, so a swapped or shifted part of the
// payload would show in a comparison.
Bytes keyPayload() {
    std::array<uint8_t, 16> boot{};
    std::array<uint8_t, 64> signing{};
    for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<uint8_t>(0xB0 + i);
    for (size_t i = 0; i < signing.size(); ++i) signing[i] = static_cast<uint8_t>(i);
    return pkulxKeyPayload(boot, signing);
}

// A null key means that none was given, which is different from a wrong one: an encrypted file
// then yields KeyNeeded instead of Invalid. The message table is built once and shared by all
// calls.
PkulxVerifyResult verify(const Bytes& file, const PkulxAesKey* k) {
    static const ULXProgMessage messages;
    return pkulxVerify(file, k, messages);
}

TEST(PkulxPackVerify, EveryTypeAndFlagCombinationRoundTrips) {
    const Bytes app = firmwareLike(20001, 7);  // no multiple of 16: the zero fill is cut again
    // The loop runs over the decoder's own type table, so a type added there is tested here with
    // all eight flag combinations.
    for (const auto& [type, type_name] : S::typeTable()) {
        for (const bool lz4 : {false, true}) {
            for (const bool aes : {false, true}) {
                for (const bool plain : {false, true}) {
                    const std::string what = type_name + (lz4 ? " lz4" : "") +
                                             (aes ? " aes" : "") + (plain ? " plain" : "");
                    PkulxPackRequest req =
                        request(type, type == S::PKULX_TYPE_KEY ? keyPayload() : app);
                    req.lz4 = lz4;
                    req.plain = plain;
                    // The segment before the image is 32 bytes long and uses up counter values
                    // FFFFFFFE and FFFFFFFF. The first image block is thus already the one after
                    // the wrap.
                    if (aes) req.aes = key(0x20, kWrapIv);
                    const PkulxPackResult packed = pkulxPack(req);
                    // Compression of such a type must fail with a reason and without a file. There
                    // is nothing to verify then, so the remaining checks are skipped.
                    if (lz4 && !pkulxTypeCompressible(type)) {
                        EXPECT_FALSE(packed.file.has_value()) << what;
                        EXPECT_NE(packed.error.find("never compressed"), std::string::npos)
                            << what;
                        continue;
                    }
                    // This includes KEY images without encryption. The rule that they are packed
                    // encrypted only is enforced by the command line tool, not by pkulxPack.
                    ASSERT_TRUE(packed.file.has_value()) << what << ": " << packed.error;
                    const Bytes& file = *packed.file;

                    const PkulxVerifyResult r = verify(file, aes ? &*req.aes : nullptr);
                    ASSERT_TRUE(r.ok()) << what << ": " << r.reason;
                    const PkulxDict& d = r.decoded.pkulx_dict;
                    // The flags add up as bits: 1 for BIN, 2 for AES and 4 for LZ4, so an
                    // encrypted and compressed image has 7.
                    EXPECT_EQ(d.obj, 1 | (aes ? 2 : 0) | (lz4 ? 4 : 0)) << what;
                    EXPECT_EQ(d.type, type) << what;
                    EXPECT_EQ(d.base_addr, req.header.base_addr) << what;
                    EXPECT_EQ(d.size % 16, 0u) << what;
                    EXPECT_EQ(r.decoded.pkulx_ext.empty(), plain) << what;
                    if (!plain) {
                        // The records in the packer's order.
                        const size_t count = ulx_costruct_int(file.data() + 32, 2, 2);
                        // FW_CRC32, FILENAME and FILEMD5 are present in each signed file here; LZ4
                        // and AES add one record each, so the count lies between 3 and 5.
                        EXPECT_EQ(count, 3u + lz4 + aes) << what;
                        // The first record starts right after the 64-byte signature block with its
                        // two-byte type. LZ4 (4) comes first if present, then AES (2), then
                        // FW_CRC32 (3).
                        EXPECT_EQ(ulx_costruct_int(file.data() + 64, 2, 2),
                                  lz4 ? 4u : aes ? 2u : 3u)
                            << what;
                    }
                    if (type == S::PKULX_TYPE_KEY) {
                        // The payload comes back at its exact length even from a plain file, where
                        // no FILEMD5 helps to find the end of the image.
                        EXPECT_EQ(r.image, keyPayload()) << what;
                    } else if (plain && !lz4) {
                        // Without FILEMD5 the zero fill cannot be told from the image.
                        EXPECT_FALSE(r.length_exact) << what;
                        // 20001 bytes are filled up to 20016, and the 15 extra zero bytes stay in
                        // the returned image.
                        ASSERT_EQ(r.image.size(), pkulxZeroFilled(app.size())) << what;
                        EXPECT_TRUE(std::equal(app.begin(), app.end(), r.image.begin())) << what;
                    } else {
                        EXPECT_TRUE(r.length_exact) << what;
                        EXPECT_EQ(r.image, app) << what;
                    }
                    // The same inputs give the same bytes.
                    EXPECT_EQ(*pkulxPack(req).file, file) << what;
                }
            }
        }
    }
}

TEST(PkulxPackVerify, ImagesTheFormatForbidsAreRefused) {
    const Bytes noise = testing::noiseBytes(9000, 5);
    const struct {
        const char* what;
        PkulxPackRequest req;
        const char* error;
    } cases[] = {
        {"4 MiB", request(S::PKULX_TYPE_APP, Bytes(PKULX_MAX_IMAGE_SIZE, 1)), "4 MiB or more"},
        {"empty", request(S::PKULX_TYPE_APP, Bytes()), "empty"},
        {"sequence over 8192 bytes",
         [&] {
             // The lambda is called on the spot because a table row needs a finished request and
             // request() leaves lz4 off.
             PkulxPackRequest r = request(S::PKULX_TYPE_APP, noise);
             r.lz4 = true;
             return r;
         }(),
         "longer than 8192"},
    };
    for (const auto& c : cases) {
        const PkulxPackResult r = pkulxPack(c.req);
        EXPECT_FALSE(r.file.has_value()) << c.what;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
    }
    // Just below 4 MiB packs, stored as it is.
    EXPECT_TRUE(pkulxPack(request(S::PKULX_TYPE_APP, Bytes(PKULX_MAX_IMAGE_SIZE - 1, 1))).file);
}

// A file changed in one place after packing, and what verify says about it.
TEST(PkulxPackVerify, WrongKeysDamageAndCutFilesAreToldApart) {
    // One request is packed four times while its options change, so the four files share header
    // values and image and differ only in encryption and in having records. The order matters,
    // since each step builds on the options left by the one before.
    PkulxPackRequest req = request(S::PKULX_TYPE_APP, firmwareLike(3000, 2));
    req.lz4 = true;
    req.aes = key(0x30, kWrapIv);
    const Bytes encrypted = *pkulxPack(req).file;
    req.plain = true;
    const Bytes encrypted_plain = *pkulxPack(req).file;
    req.aes.reset();
    const Bytes clear_plain = *pkulxPack(req).file;
    req.plain = false;
    const Bytes clear = *pkulxPack(req).file;
    const PkulxAesKey right = key(0x30, kWrapIv);
    PkulxAesKey wrong_iv = right;
    // A single changed bit in the IV is enough to make the decrypted segment wrong, although the
    // key is right.
    wrong_iv.iv[3] ^= 1;
    const PkulxAesKey wrong = key(0x31, kWrapIv);

    // The key pointers refer to locals of this test, which outlive the table. The reason is only
    // the expected beginning of the text, since some messages go on with a position or a size.
    struct Case {
        const char* what;
        Bytes file;
        const PkulxAesKey* key;
        PkulxVerifyStatus status;
        std::string reason;
    };
    // CRCs are repaired before signing because the MD5 covers them. The repair assumes a container
    // at offset 0, so fix_crcs is meant for plain files.
    auto changed = [](Bytes f, size_t offset, uint8_t value, bool resign, bool fix_crcs) {
        f[offset] = value;
        if (fix_crcs) testing::pkulxFixCrcs(f, 0);
        if (resign) testing::pkulxResign(f);
        return f;
    };
    auto cut = [](Bytes f, size_t n) {
        f.resize(f.size() - n);
        return f;
    };
    // The first sequence of the clear plain file's stream: its offset set to reach before the
    // start (the stream starts at 112 + 13).
    Bytes bad_stream = clear_plain;
    {
        // The stream follows the 80-byte header, the 32-byte segment and the 13-byte LZ4 prefix.
        const size_t s = 112 + 13;
        size_t pos = s + 1;
        // The high four bits of an LZ4 token give the number of literals. The value 15 means that
        // more length bytes follow, up to and including the first that is not 255: 15, then 255,
        // then 10 make 280.
        size_t lit = bad_stream[s] >> 4;
        if (lit == 15) {
            while (bad_stream[pos] == 255) lit += bad_stream[pos++];
            lit += bad_stream[pos++];
        }
        pos += lit;
        // After the literals come two bytes with the match offset. FF FF means 65535 bytes back,
        // far more than the output holds at the first match.
        bad_stream[pos] = 0xFF;
        bad_stream[pos + 1] = 0xFF;
        // With matching CRCs the decoder accepts the file, so the damage is met only when the
        // stream is unpacked.
        testing::pkulxFixCrcs(bad_stream, 0);
    }
    // Signed files carry an AES_CRC record, so a wrong key can be named as such. A plain file has
    // no such record, and a wrong key, a wrong IV and damaged ciphertext all give the same reason
    // there.
    const std::vector<Case> cases = {
        {"right key", encrypted, &right, PkulxVerifyStatus::Valid, ""},
        {"wrong key", encrypted, &wrong, PkulxVerifyStatus::Invalid,
         "wrong key: the AES_CRC record names another key"},
        {"wrong key, no record", encrypted_plain, &wrong, PkulxVerifyStatus::Invalid,
         "wrong key or not this header's image"},
        {"wrong IV, no record", encrypted_plain, &wrong_iv, PkulxVerifyStatus::Invalid,
         "wrong key or not this header's image"},
        {"no key", encrypted, nullptr, PkulxVerifyStatus::KeyNeeded,
         "the container is encrypted: its key is needed to check the image"},
        {"key for a clear file", clear, &right, PkulxVerifyStatus::Invalid,
         "the container is not encrypted, but a key was given"},
        // Another header over the same encrypted image: the segment's copy tells.
        {"header of another image",
         changed(encrypted_plain, S::PKULX_OFFSET_VERSION_APP, 9, false, true), &right,
         PkulxVerifyStatus::Invalid, "wrong key or not this header's image"},
        {"ciphertext damaged", changed(encrypted_plain, 200, encrypted_plain[200] ^ 4, false, false),
         &right, PkulxVerifyStatus::Invalid, "wrong key or not this header's image"},
        {"stream damaged", bad_stream, nullptr, PkulxVerifyStatus::Invalid,
         "LZ4 stream damaged at byte "},
        {"LZ4 prefix damaged", changed(clear_plain, 112 + 12, 1, false, true), nullptr,
         PkulxVerifyStatus::Invalid, "LZ4 prefix damaged: its last byte is not 0"},
        {"uncompressed CRC", changed(clear_plain, 112 + 8, clear_plain[120] ^ 1, false, true),
         nullptr, PkulxVerifyStatus::Invalid,
         "the unpacked image does not match the LZ4 prefix's CRC-32"},
        {"cut signed file", cut(encrypted, 16), &right, PkulxVerifyStatus::Invalid,
         "The checksum of the decoded data does not match."},
        {"cut plain file", cut(clear_plain, 16), nullptr, PkulxVerifyStatus::Invalid,
         "The checksum of the decoded data does not match."},
        {"cut to its header", cut(clear_plain, clear_plain.size() - 100), nullptr,
         PkulxVerifyStatus::Invalid, "The data to decode is too small."},
        {"size field", changed(clear_plain, S::PKULX_OFFSET_SIZE, clear_plain[8] ^ 0x10, false, true),
         nullptr, PkulxVerifyStatus::Invalid, "the image size field says "},
    };
    for (const auto& c : cases) {
        const PkulxVerifyResult r = verify(c.file, c.key);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.reason;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << c.what << ": " << r.reason;
        if (!r.ok()) {
            // A failed check must not hand out image bytes, not even those it had already
            // decrypted or unpacked.
            EXPECT_TRUE(r.image.empty()) << c.what;
        }
    }
}

// A record whose value does not match what the image gives.
TEST(PkulxPackVerify, RecordsMustMatchTheImage) {
    PkulxPackRequest req = request(S::PKULX_TYPE_APP, firmwareLike(1000, 3));
    req.lz4 = true;
    const Bytes good = *pkulxPack(req).file;
    // A record is a two-byte type and a four-byte length, then the value. The LZ4 value has 16
    // bytes, so that record takes 22 and the next one starts at 86.
    const size_t lz4_value = 64 + 6;       // the first record is LZ4
    const size_t fw_value = 64 + 22 + 6;   // then FW_CRC32
    // The 16-byte digest ends where the container begins, which holds only while the packer leaves
    // no gap there.
    const size_t md5_value = testing::pkulxContainerOffset(good) - 16;  // FILEMD5 is the last
    const struct {
        const char* what;
        size_t offset;
        const char* reason;
    } cases[] = {
        {"LZ4 compressed length", lz4_value, "the LZ4 record differs from the LZ4 prefix"},
        {"LZ4 stream CRC", lz4_value + 8, "the LZ4 stream does not match its CRC-32 in the LZ4 record"},
        {"FW_CRC32", fw_value, "FW_CRC32 does not match the image field"},
        {"FILEMD5", md5_value, "FILEMD5 does not match the image"},
    };
    for (const auto& c : cases) {
        Bytes f = good;
        f[c.offset] ^= 1;
        // The new signature hides the change from the decoder, so only the comparison of the
        // record with the image can find it. The container itself stays untouched.
        testing::pkulxResign(f);
        const PkulxVerifyResult r = verify(f, nullptr);
        EXPECT_EQ(r.reason, c.reason) << c.what;
    }
    EXPECT_TRUE(verify(good, nullptr).ok());
}

}  // namespace
}  // namespace ulx
