// Thin wrappers over OpenSSL's EVP interfaces: AES-256-GCM, X25519, SHA-256, MD5 and random
// bytes from the operating system. Failures come back as empty results, never as exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kMd5Size = 16;

// AES-256-GCM with a 12-byte nonce and a tag of tag_len bytes (4..16). The result is the
// ciphertext (as long as the plaintext) followed by the tag. Empty on a wrong key or nonce
// size or a library failure.
std::optional<Bytes> aes256GcmEncrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                      const uint8_t* plaintext, size_t size, size_t tag_len = 8);
inline std::optional<Bytes> aes256GcmEncrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                             const Bytes& plaintext, size_t tag_len = 8) {
    return aes256GcmEncrypt(key, nonce, aad, plaintext.data(), plaintext.size(), tag_len);
}

// Each thread keeps the last key it sealed and opened with, set up in a context; this wipes
// this thread's (a session that ends leaves no copy of its key behind).
void forgetKeptGcmKeys();

// Inverse of aes256GcmEncrypt: input is ciphertext followed by a tag of tag_len bytes. Empty
// when the input is shorter than the tag, the sizes are wrong or the tag does not verify.
std::optional<Bytes> aes256GcmDecrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                      const uint8_t* sealed, size_t size, size_t tag_len = 8);
inline std::optional<Bytes> aes256GcmDecrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                             const Bytes& sealed, size_t tag_len = 8) {
    return aes256GcmDecrypt(key, nonce, aad, sealed.data(), sealed.size(), tag_len);
}

// An X25519 key pair in the 32-byte raw forms of RFC 7748.
struct X25519KeyPair {
    Bytes private_key;
    Bytes public_key;
};

// A fresh key pair from the operating system's random source; empty on failure.
std::optional<X25519KeyPair> x25519Generate();
// The raw public key belonging to a raw 32-byte private key; empty on a wrong size.
std::optional<Bytes> x25519PublicKey(const Bytes& private_key);
// The 32-byte shared secret of a raw private key and a raw peer public key; empty on a wrong
// size or when the agreement fails (e.g. an all-zero result from a low-order peer key).
std::optional<Bytes> x25519Derive(const Bytes& private_key, const Bytes& peer_public_key);

Bytes sha256(const uint8_t* data, size_t size);
inline Bytes sha256(const Bytes& data) { return sha256(data.data(), data.size()); }
Bytes md5(const uint8_t* data, size_t size);
inline Bytes md5(const Bytes& data) { return md5(data.data(), data.size()); }

// Fills out with bytes from the operating system's cryptographic random source.
bool randomBytes(uint8_t* out, size_t size);
std::optional<Bytes> randomBytes(size_t size);

// Overwrites a secret in memory in a way the compiler does not optimise away.
void cleanse(Bytes& secret);
// The same for a text (a key written out in hexadecimal); it is left empty.
void cleanse(std::string& secret);
// The same for any buffer (a key schedule, a block of key stream).
void cleanse(void* secret, size_t size);

}  // namespace ulx::crypto
