/*
 * Checks key agreement, digests, authenticated encryption, wiping and random bytes against
 * published vectors and against their own round trips. Wrong sizes and failed authentication come
 * back as an empty optional, not as an exception. Sealed data is the ciphertext followed by the
 * tag, and opening it takes the same key, nonce, additional data and tag length. GCM keys are kept
 * between calls, so one test makes keys take turns and drops the kept ones midway.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Throws on text that does not parse, so a mistyped vector ends the test with that text in the
// message instead of passing for a wrong result.
ulx::Bytes hex(const std::string& text) {
    auto bytes = ulx::parseHexText(text);
    if (!bytes) throw std::invalid_argument("not hexadecimal bytes: " + text);
    return *bytes;
}

ulx::Bytes text(const std::string& s) { return ulx::Bytes(s.begin(), s.end()); }

using namespace ulx::crypto;

TEST(CryptoX25519, Rfc7748ScalarMultiplication) {
    // RFC 7748 section 5.2, first test vector.
    const auto out =
        x25519Derive(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
}

TEST(CryptoX25519, Rfc7748DiffieHellman) {
    // RFC 7748 section 6.1.
    const auto alice_priv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto alice_pub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const auto bob_priv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto bob_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519PublicKey(alice_priv), alice_pub);
    EXPECT_EQ(x25519PublicKey(bob_priv), bob_pub);
    // Either side's private key with the other's public key has to give the same secret.
    EXPECT_EQ(x25519Derive(alice_priv, bob_pub), shared);
    EXPECT_EQ(x25519Derive(bob_priv, alice_pub), shared);
}

TEST(CryptoX25519, GeneratedPairsAgree) {
    const auto a = x25519Generate();
    const auto b = x25519Generate();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_key.size(), 32u);
    // The public half can be computed again from the private half alone.
    EXPECT_EQ(x25519PublicKey(a->private_key), a->public_key);
    EXPECT_NE(a->public_key, b->public_key);
    const auto s1 = x25519Derive(a->private_key, b->public_key);
    const auto s2 = x25519Derive(b->private_key, a->public_key);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, *s2);
}

TEST(CryptoX25519, WrongSizesAndLowOrderPointsFail) {
    const auto a = x25519Generate();
    ASSERT_TRUE(a);
    // Keys are 32 bytes. Sizes one below and one above are refused, for the private as well as the
    // public argument.
    EXPECT_FALSE(x25519Derive(a->private_key, ulx::Bytes(31, 9)));
    EXPECT_FALSE(x25519Derive(ulx::Bytes(33, 1), a->public_key));
    EXPECT_FALSE(x25519PublicKey(ulx::Bytes(31, 1)));
    // The all-zero point gives an all-zero secret, which the agreement refuses.
    EXPECT_FALSE(x25519Derive(a->private_key, ulx::Bytes(32, 0)));
}

TEST(CryptoDigest, KnownValues) {
    EXPECT_EQ(sha256(text("abc")),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // No input is still a valid message with a digest of its own.
    EXPECT_EQ(sha256(ulx::Bytes{}),
              hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(md5(text("abc")), hex("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(CryptoGcm, NistVectorsTruncatedTag) {
    // AES-256, all-zero key and nonce: empty text, then one zero block.
    const ulx::Bytes key(32, 0), nonce(12, 0);
    auto empty = aes256GcmEncrypt(key, nonce, {}, ulx::Bytes{}, 16);
    ASSERT_TRUE(empty);
    // With no text to encrypt, the output is the 16-byte tag alone.
    EXPECT_EQ(*empty, hex("530f8afbc74536b9a963b4f1c4cb738b"));
    auto block = aes256GcmEncrypt(key, nonce, {}, ulx::Bytes(16, 0), 8);
    ASSERT_TRUE(block);
    // The first 16 bytes are the ciphertext, the last 8 the shortened tag. The tag length is not
    // stored in the output, so the opener is given 8 as well.
    EXPECT_EQ(*block, hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0"));
    EXPECT_EQ(aes256GcmDecrypt(key, nonce, {}, *block, 8), ulx::Bytes(16, 0));
}

TEST(CryptoGcm, RoundTripWithAadAndTamperDetection) {
    const auto key = *randomBytes(32);
    const auto nonce = *randomBytes(12);
    const ulx::Bytes aad = {0x14, 0x00, 0x0A, 0x00, 0xC4};
    const ulx::Bytes plain = text("hello, secondary");
    const auto sealed = aes256GcmEncrypt(key, nonce, aad, plain);
    ASSERT_TRUE(sealed);
    // Without a tag length argument the tag is 8 bytes: 16 characters of text become 24 bytes.
    ASSERT_EQ(sealed->size(), plain.size() + 8);
    EXPECT_EQ(aes256GcmDecrypt(key, nonce, aad, *sealed), plain);

    // Each copy changes one bit in a different place: the ciphertext, the tag, then the additional
    // data. The tag covers ciphertext and additional data, so each change has to make opening
    // fail.
    auto flipped = *sealed;
    flipped[0] ^= 1;
    EXPECT_FALSE(aes256GcmDecrypt(key, nonce, aad, flipped));
    auto bad_tag = *sealed;
    bad_tag.back() ^= 0x80;
    EXPECT_FALSE(aes256GcmDecrypt(key, nonce, aad, bad_tag));
    auto other_aad = aad;
    other_aad[4] ^= 0x01;
    EXPECT_FALSE(aes256GcmDecrypt(key, nonce, other_aad, *sealed));
    // Seven bytes cannot even hold the 8-byte tag.
    EXPECT_FALSE(aes256GcmDecrypt(key, nonce, aad, ulx::Bytes(7, 0)));
    // 16 bytes would be a valid AES-128 key, but only 32-byte keys are taken here. The next line
    // does the same for a nonce that is not 12 bytes.
    EXPECT_FALSE(aes256GcmEncrypt(ulx::Bytes(16, 0), nonce, aad, plain));
    EXPECT_FALSE(aes256GcmEncrypt(key, ulx::Bytes(16, 0), aad, plain));
}

// Frames of one key one after another, keys taking turns, a failed open between them: each
// seals as it does alone (the known vector) and opens with its own key only.
TEST(CryptoGcm, SuccessiveFramesAndKeysStandAlone) {
    const ulx::Bytes zero_key(32, 0), zero_nonce(12, 0);
    const auto key = *randomBytes(32);
    const ulx::Bytes aad = {0x14, 0x00};
    for (int round = 0; round < 3; ++round) {
        // GCM loses its protection when a nonce repeats under one key, so the random key gets a
        // new nonce each round. The zero key repeats its nonce on purpose: the same input must
        // give the same known bytes every round.
        const auto nonce = *randomBytes(12);
        const auto sealed = aes256GcmEncrypt(key, nonce, aad, text("frame"));
        ASSERT_TRUE(sealed);
        // The failed open comes before the other calls of the round, so anything it left behind
        // would show in their results.
        EXPECT_FALSE(aes256GcmDecrypt(zero_key, nonce, aad, *sealed));
        auto block = aes256GcmEncrypt(zero_key, zero_nonce, {}, ulx::Bytes(16, 0), 8);
        ASSERT_TRUE(block);
        EXPECT_EQ(*block, hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0"));
        // The other key has been used since this frame was sealed, so its own key has to be in
        // effect again to open it.
        EXPECT_EQ(aes256GcmDecrypt(key, nonce, aad, *sealed), text("frame"));
        EXPECT_EQ(aes256GcmDecrypt(zero_key, zero_nonce, {}, *block, 8), ulx::Bytes(16, 0));
        // The kept keys forgotten (a session ended): the next frame sets its key up again.
        if (round == 1) forgetKeptGcmKeys();
    }
}

// A key text is wiped in its whole buffer and left empty.
TEST(CryptoCleanse, TextIsWipedInItsWholeBuffer) {
    std::string key(40, 'K');
    // Shrinking keeps the buffer, with old characters still lying past the new end. A wipe of only
    // size() bytes would leave those behind.
    key.resize(32);
    const char* buffer = key.data();
    const size_t capacity = key.capacity();
    ulx::crypto::cleanse(key);
    EXPECT_TRUE(key.empty());
    // The loop below reads through the old pointer, which is valid only while the string still
    // holds that buffer.
    ASSERT_EQ(key.data(), buffer);
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    std::string none;
    ulx::crypto::cleanse(none);
    EXPECT_TRUE(none.empty());
}

TEST(CryptoRandom, FillsAndDiffers) {
    const auto a = randomBytes(32);
    const auto b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Asking for zero bytes succeeds and is not taken for a failure.
    EXPECT_TRUE(randomBytes(0).has_value());
}

}  // namespace
