/*
 * Turns a PkulxImage into the bytes of a pkulx file by passing its fields to the product's packer,
 * unchecked. pkulxPack builds the inner container with pkulxInner and, for an extended image, puts
 * the records of pkulxSections and a signature block in front with pkulxSign. The two builders
 * read the same description separately, so both must be given the same image for checksums and
 * content to agree.
 */
#include "support/pkulx_packer.h"

#include <algorithm>
#include <stdexcept>

#include "base/crypto.h"
#include "programmer/pkulx_aes_ctr.h"
#include "programmer/sign.h"

namespace ulx::testing {

namespace {

std::string asciiOnly(const std::string& name) {
    std::string out;
    for (char c : name) {
        // The cast matters where char is signed: byte 0xC3 would be negative there and pass the
        // test. A two-byte UTF-8 letter loses both bytes, so "é.bin" becomes ".bin".
        if (static_cast<unsigned char>(c) <= 0x7F) out.push_back(c);
    }
    return out;
}

std::optional<PkulxAesKey> keyOf(const PkulxImage& image) {
    if (!image.aes_key) return std::nullopt;
    PkulxAesKey key;
    key.key = *image.aes_key;
    key.iv = image.aes_iv;
    return key;
}

}  // namespace

Bytes pkulxMd5(const uint8_t* data, size_t size) { return crypto::md5(data, size); }

Bytes pkulxAesCtr(const Bytes& data, const std::array<uint8_t, 32>& key,
                  const std::array<uint8_t, 16>& iv) {
    PkulxAesKey k;
    k.key = key;
    k.iv = iv;
    Bytes out = data;
    if (!ulx::pkulxAesCtr(out.data(), out.size(), k)) throw std::runtime_error("AES-256 failed");
    return out;
}

Bytes pkulxInner(const PkulxImage& image) {
    PkulxHeaderFields h;
    h.base_addr = image.base_addr;
    h.timestamp = image.timestamp;
    h.filename = asciiOnly(image.filename);
    h.type = image.type;
    // A key sets the AES flag, but a flag already in image.obj stays without one, which gives a
    // header that claims encryption over plain data.
    h.obj = static_cast<uint8_t>(image.obj |
                                 (image.aes_key ? ULXProgSign::PKULX_OBJ_FORMAT_AES_CTR : 0));
    h.version_app = image.version_app;
    h.chip = image.chip;
    h.family = image.family;
    h.se_version = image.se_version;
    std::copy_n(image.product_id.begin(), std::min<size_t>(image.product_id.size(), 16),
                h.product_id.begin());
    const auto key = keyOf(image);
    // The packer gets a pointer into the local optional, so key must outlive the call; null means
    // no encryption.
    auto inner = pkulxInnerContainer(h, image.image, key ? &*key : nullptr);
    if (!inner) throw std::runtime_error("AES-256 failed");
    return *inner;
}

std::vector<PkulxSection> pkulxSections(const PkulxImage& image) {
    PkulxRecordValues v;
    v.lz4 = image.lz4_section;
    if (const auto key = keyOf(image)) v.aes_crc = key->crc();
    Bytes field = image.image;
    // The CRC covers the image field with its zero fill, before encryption, while the MD5 below is
    // taken over image without the fill.
    field.resize(pkulxZeroFilled(field.size()), 0);
    v.fw_crc32 = pkulxCrc32(field);
    v.filename = asciiOnly(image.filename);
    v.filemd5 = image.source_md5.empty() ? crypto::md5(image.image) : image.source_md5;
    return pkulxRecords(v);
}

Bytes pkulxSign(const Bytes& inner, const std::vector<PkulxSection>& sections, size_t gap) {
    return pkulxSignedFile(inner, sections, gap);
}

Bytes pkulxPack(const PkulxImage& image) {
    Bytes inner = pkulxInner(image);
    if (!image.extended) return inner;
    return pkulxSign(inner, pkulxSections(image));
}

void pkulxResign(Bytes& file) { pkulxSetSignatureMd5(file); }

void pkulxFixCrcs(Bytes& file, size_t off) { pkulxSetContainerCrcs(file, off); }

Bytes noiseBytes(size_t n, uint32_t seed) {
    Bytes b(n);
    // The top byte of each step is used because the low bits of such a generator repeat after
    // short periods. Seed 1 steps to 0x41C67EA6 and gives 0x41.
    for (auto& c : b) c = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
}

Bytes firmwareLike(size_t n, uint32_t seed) {
    const Bytes vocabulary = noiseBytes(4 * 64, seed);
    Bytes b;
    b.reserve(n + 4);
    while (b.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        // Of the 80 values, 0 to 63 pick a vocabulary word and the other 16 emit the seed itself,
        // about one word in five.
        const size_t word = (seed >> 8) % 80;
        if (word < 64) {
            b.insert(b.end(), vocabulary.begin() + 4 * word, vocabulary.begin() + 4 * word + 4);
        } else {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(seed >> (8 * i)));
        }
    }
    // Whole words may overshoot by up to three bytes: for n = 10 the loop stops at 12 and this
    // cuts two.
    b.resize(n);
    return b;
}

size_t pkulxContainerOffset(const Bytes& file) {
    return static_cast<size_t>(ulx_costruct_int(
        file.data() + ULXProgSign::PKULX_SIGNATURE_CONTAINER_OFFSET,
        file.size() - std::min(file.size(), ULXProgSign::PKULX_SIGNATURE_CONTAINER_OFFSET), 4));
}

}  // namespace ulx::testing
