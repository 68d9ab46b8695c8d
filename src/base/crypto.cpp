/*
 * Wraps OpenSSL so that callers see byte strings and empty results instead of handles and error
 * codes. Both AES-GCM directions check their sizes, take a context from gcmContext, which reuses
 * the calling thread's kept one when the key matches, and then run the text and the tag through
 * it. Those kept contexts and key copies are the state that lasts between calls, until they are
 * replaced, dropped by forgetKeptGcmKeys or the thread ends. The X25519, digest and random
 * functions keep nothing of their own, and unique_ptr frees their handles on each return path.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

namespace ulx::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The cipher implementation is looked up once instead of on every frame.
const EVP_CIPHER* aes256Gcm() {
    // A failed lookup is remembered too: the static is set once, and later calls then keep using
    // the built-in cipher.
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

bool gcmArgsValid(const Bytes& key, const Bytes& nonce, size_t tag_len) {
    // OpenSSL is given bare key and nonce pointers without lengths, so a short buffer would be
    // read past its end if it were not refused here.
    return key.size() == kAes256KeySize && nonce.size() == kGcmNonceSize && tag_len >= 4 &&
           tag_len <= 16;
}

// A link seals and opens every frame with the same session key: each thread keeps one
// context per direction with the key set up, and a frame only sets its nonce. A context that
// failed, or one for another key, is made anew. (Freeing a context wipes its key.)
struct KeyedCtx {
    CipherCtx ctx;
    Bytes key;
    // The copy is wiped in the destructor body, before the vector releases its memory.
    ~KeyedCtx() { cleanse(key); }
};

KeyedCtx* keptContexts() {
    // Being per thread, the slots need no lock, but a context taken from them must stay on the
    // thread that got it. Slot 1 seals and slot 0 opens.
    thread_local KeyedCtx kept[2];
    return kept;
}

EVP_CIPHER_CTX* gcmContext(const Bytes& key, const Bytes& nonce, const Bytes& aad, bool encrypt) {
    KeyedCtx& k = keptContexts()[encrypt ? 1 : 0];
    const int enc = encrypt ? 1 : 0;
    // The key bytes are compared, not their address, so a caller may pass a different copy of the
    // same key.
    bool ready = k.ctx && k.key == key;
    if (!ready) {
        // The old key goes before the new setup is tried, so a failure below leaves neither a
        // context nor a key in the slot. Wiping comes before clear, which only sets the size to 0.
        cleanse(k.key);
        k.key.clear();
        k.ctx.reset(EVP_CIPHER_CTX_new());
        if (!k.ctx) return nullptr;
        // The order matters: the cipher must be chosen before its nonce length can be set, and
        // that length before the nonce itself is given.
        if (EVP_CipherInit_ex(k.ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
            EVP_CIPHER_CTX_ctrl(k.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) != 1 ||
            EVP_CipherInit_ex(k.ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
            k.ctx.reset();
            return nullptr;
        }
        k.key = key;
    } else if (EVP_CipherInit_ex(k.ctx.get(), nullptr, nullptr, nullptr, nonce.data(), enc) != 1) {
        // With the context gone, ready is false on the next call even for the same key, and the
        // slot is set up again.
        k.ctx.reset();
        return nullptr;
    }
    if (!aad.empty()) {
        int outl = 0;
        // A null output buffer tells OpenSSL that these bytes are additional data: authenticated,
        // but not encrypted. They must go in before any text.
        if (EVP_CipherUpdate(k.ctx.get(), nullptr, &outl, aad.data(),
                             static_cast<int>(aad.size())) != 1) {
            k.ctx.reset();
            return nullptr;
        }
    }
    return k.ctx.get();
}

Bytes digest(const EVP_MD* md, const uint8_t* data, size_t size) {
    Bytes out(static_cast<size_t>(EVP_MD_size(md)));
    unsigned int len = 0;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
        // A failed digest is an empty result, so a caller can tell it by its size.
        return {};
    }
    out.resize(len);
    return out;
}

}  // namespace

void forgetKeptGcmKeys() {
    for (int i = 0; i < 2; ++i) {
        // This reaches only the calling thread's slots; another thread has to make the call for
        // its own.
        KeyedCtx& k = keptContexts()[i];
        k.ctx.reset();
        cleanse(k.key);
        k.key.clear();
    }
}

std::optional<Bytes> aes256GcmEncrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                      const uint8_t* plaintext, size_t size, size_t tag_len) {
    if (!gcmArgsValid(key, nonce, tag_len)) return std::nullopt;
    EVP_CIPHER_CTX* const ctx = gcmContext(key, nonce, aad, true);
    if (!ctx) return std::nullopt;
    // Ciphertext and tag share one buffer: 20 bytes of text with an 8-byte tag make 28, the tag
    // starting at offset 20.
    Bytes out(size + tag_len);
    int outl = 0;
    // Empty text skips the update, and the result is then just a tag over the additional data.
    if (size > 0 &&
        EVP_CipherUpdate(ctx, out.data(), &outl, plaintext, static_cast<int>(size)) != 1)
        return std::nullopt;
    int finl = 0;
    if (EVP_CipherFinal_ex(ctx, out.data() + outl, &finl) != 1) return std::nullopt;
    if (static_cast<size_t>(outl + finl) != size) return std::nullopt;
    // The tag exists only once the final step has run, so it is fetched last.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len),
                            out.data() + size) != 1)
        return std::nullopt;
    return out;
}

std::optional<Bytes> aes256GcmDecrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                      const uint8_t* sealed, size_t size, size_t tag_len) {
    // The size check must come before the subtraction below, which would otherwise wrap to a huge
    // length.
    if (!gcmArgsValid(key, nonce, tag_len) || size < tag_len) return std::nullopt;
    const size_t text_len = size - tag_len;
    EVP_CIPHER_CTX* const ctx = gcmContext(key, nonce, aad, false);
    if (!ctx) return std::nullopt;
    Bytes out(text_len);
    int outl = 0;
    if (text_len > 0 &&
        EVP_CipherUpdate(ctx, out.data(), &outl, sealed, static_cast<int>(text_len)) != 1)
        return std::nullopt;
    // The tag is copied because the control call takes a non-const pointer. It has to be set
    // before the final step, which does the comparison.
    Bytes tag(sealed + text_len, sealed + size);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag.data()) != 1)
        return std::nullopt;
    int finl = 0;
    if (EVP_CipherFinal_ex(ctx, out.data() + outl, &finl) != 1) {
        // The update has already written the decrypted text into out by the time the tag is found
        // wrong, so it is wiped and not handed on.
        cleanse(out);
        return std::nullopt;
    }
    return out;
}

std::optional<X25519KeyPair> x25519Generate() {
    PkeyCtx pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1) return std::nullopt;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(pctx.get(), &raw) != 1) return std::nullopt;
    // From here the key is owned and freed on each path out.
    Pkey key(raw);
    X25519KeyPair pair;
    pair.private_key.resize(kX25519KeySize);
    pair.public_key.resize(kX25519KeySize);
    // The lengths go in as buffer sizes and come back as bytes written, which is why they are
    // checked again after the calls.
    size_t priv_len = kX25519KeySize;
    size_t pub_len = kX25519KeySize;
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &priv_len) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &pub_len) != 1 ||
        priv_len != kX25519KeySize || pub_len != kX25519KeySize) {
        // The private half may already be filled in when a later condition fails.
        cleanse(pair.private_key);
        return std::nullopt;
    }
    return pair;
}

std::optional<Bytes> x25519PublicKey(const Bytes& private_key) {
    if (private_key.size() != kX25519KeySize) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                          private_key.size()));
    if (!key) return std::nullopt;
    Bytes pub(kX25519KeySize);
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kX25519KeySize)
        return std::nullopt;
    return pub;
}

std::optional<Bytes> x25519Derive(const Bytes& private_key, const Bytes& peer_public_key) {
    if (private_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize)
        return std::nullopt;
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                          private_key.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                          peer_public_key.size()));
    if (!own || !peer) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    size_t len = 0;
    // With a null buffer the call only reports the secret's length, which must be 32 before
    // anything is allocated.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != kX25519KeySize)
        return std::nullopt;
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kX25519KeySize) {
        // A failed derivation may have left part of the secret in the buffer.
        cleanse(secret);
        return std::nullopt;
    }
    return secret;
}

Bytes sha256(const uint8_t* data, size_t size) { return digest(EVP_sha256(), data, size); }

Bytes md5(const uint8_t* data, size_t size) { return digest(EVP_md5(), data, size); }

bool randomBytes(uint8_t* out, size_t size) {
    // An empty request succeeds without calling OpenSSL, so out may be null when size is 0.
    if (size == 0) return true;
    // OpenSSL's generator draws on the system's own source; when it fails there is none.
    return RAND_bytes(out, static_cast<int>(size)) == 1;
}

std::optional<Bytes> randomBytes(size_t size) {
    Bytes out(size);
    if (!randomBytes(out.data(), out.size())) return std::nullopt;
    return out;
}

void cleanse(void* secret, size_t size) {
    if (secret != nullptr && size > 0) OPENSSL_cleanse(secret, size);
}

void cleanse(Bytes& secret) {
    // The size stays as it was, now holding zeros; a caller that wants the vector empty clears it
    // afterwards, as gcmContext does.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

void cleanse(std::string& secret) {
    // The whole buffer, so that bytes beyond the current size are gone too.
    secret.resize(secret.capacity());
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

}  // namespace ulx::crypto
