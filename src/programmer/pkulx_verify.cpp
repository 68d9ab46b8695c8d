/*
 * Proves a container step by step, from the decoder's checks through the key and the decryption to
 * the checksums and the source image. A failing check ends the run through invalid(), which
 * empties the image, and the status turns Valid only at the very end. The segment and image field
 * are worked on in a private copy, decrypted in place when the container is encrypted. The CRCs
 * taken there in one pass serve the segment chain, the FW_CRC32 record and the LZ4 record. The
 * decoder's views in the result point into the caller's file, which has to outlive them.
 */
#include "programmer/pkulx_verify.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "programmer/message.h"
#include "programmer/pkulx_checksums.h"
#include "programmer/pkulx_key_image.h"
#include "programmer/pkulx_lz4.h"
#include "programmer/pkulx_packer.h"

namespace ulx {

namespace {

using S = ULXProgSign;

// Takes a bare pointer and checks no length: the caller must have four readable bytes at p.
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(ulx_costruct_int(p, 4, 4)); }

// An empty range counts as zero, so a field without fill passes.
bool allZero(const uint8_t* from, const uint8_t* to) {
    return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

// The length of the source within a zero-filled field whose source MD5 is known: the field
// less 0 to 15 zero bytes at its end. Nothing when none of these lengths has that MD5.
std::optional<size_t> sourceLength(ByteView field, const Bytes& md5) {
    const size_t size = field.size();
    // The candidate lengths differ only in the last 16 bytes, so the part before them is hashed
    // once. For a 4096-byte field that is 4080 bytes; the tries then add 16, 15, down to 1 byte.
    const size_t head = size >= 16 ? size - 16 : 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                EVP_MD_CTX_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> tail(EVP_MD_CTX_new(),
                                                                 EVP_MD_CTX_free);
    if (!ctx || !tail || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), field.data(), head) != 1) {
        return std::nullopt;
    }
    for (size_t fill = 0; fill < 16 && fill <= size - head; ++fill) {
        const size_t length = size - fill;
        // A non-zero byte here would lie in each longer fill too, so the search can stop.
        if (!allZero(field.data() + length, field.data() + size)) break;
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Finishing a digest uses up its context, so each try works on a copy and ctx stays at the
        // end of the head.
        if (EVP_MD_CTX_copy_ex(tail.get(), ctx.get()) != 1 ||
            EVP_DigestUpdate(tail.get(), field.data() + head, length - head) != 1 ||
            EVP_DigestFinal_ex(tail.get(), out, &len) != 1) {
            return std::nullopt;
        }
        // Lengths are compared as well, so a record value that is not 16 bytes long matches
        // nothing.
        if (Bytes(out, out + len) == md5) return length;
    }
    return std::nullopt;
}

// Clears the image because a check may fail after it was unpacked. The checks passed so far stay
// listed.
PkulxVerifyResult& invalid(PkulxVerifyResult& r, const std::string& reason) {
    r.status = PkulxVerifyStatus::Invalid;
    r.reason = reason;
    r.image.clear();
    return r;
}

// The LZ4 field: prefix, record, stream, zero fill, the unpacked image and its CRC.
bool checkCompressed(PkulxVerifyResult& r, ByteView field, std::optional<uint32_t> stream_crc) {
    // The caller must pass a field at least as long as the prefix; otherwise the subtraction below
    // would wrap.
    const uint32_t clen = le32(field.data());
    const uint32_t ulen = le32(field.data() + 4);
    const uint32_t ucrc = le32(field.data() + 8);
    const size_t prefix = S::PKULX_LZ4_PREFIX_SIZE;
    if (field[12] != 0) return invalid(r, "LZ4 prefix damaged: its last byte is not 0"), false;
    // This bound has to come before the pointers built from clen below.
    if (clen > field.size() - prefix) {
        invalid(r, "LZ4 prefix damaged: a compressed length of " + std::to_string(clen) +
                       " bytes does not fit the image field");
        return false;
    }
    // The field must be the smallest multiple of 16 that holds prefix and stream: 13 + 100 bytes
    // need exactly 128, the last 15 of them zero.
    if (pkulxZeroFilled(prefix + clen) != field.size() ||
        !allZero(field.data() + prefix + clen, field.data() + field.size())) {
        invalid(r, "the image field does not end with its LZ4 stream and a zero fill");
        return false;
    }
    const uint8_t* stream = field.data() + prefix;
    // The record is optional, but when present it must agree with the prefix in all three shared
    // values.
    if (const auto& lz4 = r.decoded.pkulx_ext.lz4_struct) {
        if (lz4->compressed_len != clen || lz4->uncompressed_len != ulen ||
            lz4->uncompressed_crc32 != ucrc) {
            invalid(r, "the LZ4 record differs from the LZ4 prefix");
            return false;
        }
        if (lz4->compressed_crc32 != (stream_crc ? *stream_crc : pkulxCrc32(stream, clen))) {
            invalid(r, "the LZ4 stream does not match its CRC-32 in the LZ4 record");
            return false;
        }
        r.checks.push_back("LZ4 record");
    }
    PkulxLz4Decoded unpacked = pkulxLz4Decompress(stream, clen, ulen);
    if (!unpacked.image) return invalid(r, unpacked.error), false;
    r.checks.push_back("LZ4 stream");
    if (pkulxCrc32(*unpacked.image) != ucrc) {
        invalid(r, "the unpacked image does not match the LZ4 prefix's CRC-32");
        return false;
    }
    r.checks.push_back("uncompressed CRC-32");
    // The CRC was just shown to equal the prefix's value, so pkulxVerify need not compute it again
    // for compressed images.
    r.image_crc32 = ucrc;
    r.image = std::move(*unpacked.image);
    r.length_exact = true;
    return true;
}

}  // namespace

PkulxVerifyResult pkulxVerify(const Bytes& file, const PkulxAesKey* key,
                              const ULXProgMessage& messages) {
    PkulxVerifyResult r;
    r.decoded = S::decoder(file, messages);
    if (!r.decoded.ok()) return invalid(r, r.decoded.error_str);
    const PkulxDict& d = r.decoded.pkulx_dict;
    const PkulxExt& ext = r.decoded.pkulx_ext;
    const ByteView container = r.decoded.pkulx_data;
    // A container shorter than the file means that the decoder found a signature block and has
    // already checked its MD5.
    if (container.size() != file.size()) r.checks.push_back("signature MD5");
    r.checks.push_back("header CRC");
    r.encrypted = (d.obj & S::PKULX_OBJ_FORMAT_AES_CTR) != 0;
    r.compressed = (d.obj & S::PKULX_OBJ_FORMAT_LZ4) != 0;

    // This is a status of its own, not Invalid: the outer checks passed and a second call with the
    // key can go on.
    if (r.encrypted && key == nullptr) {
        r.status = PkulxVerifyStatus::KeyNeeded;
        r.reason = "the container is encrypted: its key is needed to check the image";
        return r;
    }
    if (!r.encrypted && key != nullptr) {
        return invalid(r, "the container is not encrypted, but a key was given");
    }
    if (d.size != d.bin_data.size()) {
        return invalid(r, "the image size field says " + std::to_string(d.size) +
                              " bytes, the image field holds " +
                              std::to_string(d.bin_data.size()));
    }
    if (d.size % S::PKULX_BLOCK_SIZE != 0) {
        return invalid(r, "the image field's length is no multiple of 16");
    }
    r.checks.push_back("image size");

    // The segment and the image field in clear.
    Bytes tail(container.begin() + S::PKULX_HEADER_SIZE, container.end());
    if (r.encrypted) {
        // Comparing key CRCs first names a wrong key before anything is decrypted. Without the
        // record, the CRC chain below has to find it.
        if (ext.aes_key_crcr32 && *ext.aes_key_crcr32 != key->crc()) {
            return invalid(r, "wrong key: the AES_CRC record names another key");
        }
        if (ext.aes_key_crcr32) r.checks.push_back("AES_CRC");
        // One call covers segment and image field, since they form a single CTR stream; the header
        // stays in clear.
        if (!pkulxAesCtr(tail.data(), tail.size(), *key)) {
            return invalid(r, "the cryptographic library failed");
        }
    }
    // Clears the decrypted copy on each return from here on. The result's image is a separate copy
    // and is not touched.
    struct Wipe {
        Bytes& bytes;
        bool secret;
        ~Wipe() {
            if (secret) crypto::cleanse(bytes);
        }
    } wipe{tail, r.encrypted};
    const ByteView field{tail.data() + S::PKULX_HEADER_AES_CTR_SIZE,
                         tail.size() - S::PKULX_HEADER_AES_CTR_SIZE};
    // One pass over the data gives the CRC-32 of the LZ4 stream, of the image field and of the
    // segment: the others are combined from the pieces.
    std::optional<uint32_t> stream_crc;
    uint32_t field_crc = 0;
    const size_t prefix = S::PKULX_LZ4_PREFIX_SIZE;
    const uint32_t clen = le32(field.data());
    // A length that does not fit falls back to one CRC over the whole field; checkCompressed()
    // then reports the bad length.
    if (r.compressed && clen <= field.size() - prefix) {
        stream_crc = pkulxCrc32(field.data() + prefix, clen);
        const size_t fill = field.size() - prefix - clen;
        // For a 128-byte field with a 100-byte stream the pieces are 13, 100 and 15 bytes long,
        // joined in that order.
        field_crc = pkulxCrc32Combine(pkulxCrc32(field.data(), prefix), *stream_crc, clen);
        field_crc = pkulxCrc32Combine(field_crc, pkulxCrc32(field.data() + prefix + clen, fill),
                                      fill);
    } else {
        field_crc = pkulxCrc32(field);
    }
    // The decoder can check this chain only in clear, so for an encrypted container it is done
    // here. The segment's own CRC starts after its first 4 bytes and runs to the end of the image
    // field.
    if (r.encrypted) {
        const uint32_t header_crc = le32(container.data());
        const size_t head = S::PKULX_HEADER_AES_CTR_SIZE - 4;
        const uint32_t segment_crc =
            pkulxCrc32Combine(pkulxCrc32(tail.data() + 4, head), field_crc, field.size());
        if (le32(tail.data() + 4) != header_crc || le32(tail.data()) != segment_crc) {
            return invalid(r, "wrong key or not this header's image");
        }
    }
    r.checks.push_back("CTR segment CRC chain");
    // FW_CRC32 covers the field as stored in clear, still compressed and with its fill, whereas
    // FILEMD5 below covers the source.
    if (ext.fw_crc32) {
        if (*ext.fw_crc32 != field_crc) {
            return invalid(r, "FW_CRC32 does not match the image field");
        }
        r.checks.push_back("FW_CRC32");
    }

    if (r.compressed) {
        if (!pkulxTypeCompressible(d.type)) {
            return invalid(r, "images of type " + d.type_name + " are never compressed");
        }
        if (!checkCompressed(r, field, stream_crc)) return r;
        if (ext.filemd5_full_original) {
            if (crypto::md5(r.image) != *ext.filemd5_full_original) {
                return invalid(r, "FILEMD5 does not match the image");
            }
            r.checks.push_back("FILEMD5");
        }
    } else if (d.type == S::PKULX_TYPE_KEY) {
        // FILEMD5 of a key image covers its two key files, which are not here.
        if (field.size() != pkulxZeroFilled(PKULX_KEY_PAYLOAD_SIZE) ||
            !pkulxKeyPayloadMarked(field) ||
            !allZero(field.data() + PKULX_KEY_PAYLOAD_SIZE, field.data() + field.size())) {
            return invalid(r, "the key image's payload is damaged");
        }
        r.checks.push_back("key payload");
        // Hands out the 88 payload bytes of the 96-byte field; the 8 fill bytes were shown to be
        // zero above.
        r.image.assign(field.begin(), field.begin() + PKULX_KEY_PAYLOAD_SIZE);
        r.length_exact = true;
    } else if (ext.filemd5_full_original) {
        const auto length = sourceLength(field, *ext.filemd5_full_original);
        if (!length) return invalid(r, "FILEMD5 does not match the image");
        r.checks.push_back("FILEMD5");
        r.image.assign(field.begin(), field.begin() + *length);
        r.length_exact = true;
    } else {
        // Without an MD5 the fill cannot be told from source bytes, so it is kept and length_exact
        // stays false.
        r.image = field.bytes();
    }
    if (!r.compressed) r.image_crc32 = pkulxCrc32(r.image);
    r.status = PkulxVerifyStatus::Valid;
    return r;
}

}  // namespace ulx
