/*
 * Packs an image into a container and, unless a plain one is asked for, puts a signature block
 * with records in front. pkulxPack drives the work: it checks the request, forms the image field
 * (compressed or as is), gathers the record values, and has pkulxInnerContainer write the header,
 * the CRC chain and the optional encryption. pkulxSignedFile then joins block, records and
 * container and seals them with an MD5. The order is fixed by what each checksum covers: compress,
 * zero-fill, CRC, encrypt, MD5. The two pkulxSet functions renew checksums in a file that already
 * exists.
 */
#include "programmer/pkulx_packer.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "programmer/pkulx_checksums.h"
#include "programmer/pkulx_lz4.h"
#include "programmer/sign.h"

namespace ulx {

namespace {

using S = ULXProgSign;

}  // namespace

bool pkulxTypeCompressible(uint8_t type) {
    return type != S::PKULX_TYPE_KEY && type != S::PKULX_TYPE_SE &&
           type != S::PKULX_TYPE_BOOT_PROGBOARD;
}

std::optional<Bytes> pkulxInnerContainer(const PkulxHeaderFields& h, const Bytes& field,
                                         const PkulxAesKey* key) {
    const size_t field_size = pkulxZeroFilled(field.size());
    // Starting from zeros provides the fill after the field and the bytes after the name.
    Bytes inner(S::PKULX_OFFSET_IMAGE + field_size, 0);
    writeInt(inner, S::PKULX_OFFSET_BASE_ADDR, h.base_addr, 4);
    writeInt(inner, S::PKULX_OFFSET_SIZE, field_size, 4);
    writeInt(inner, S::PKULX_OFFSET_TIMESTAMP, h.timestamp, 8);
    // A long name is cut so that at least one zero byte always ends it.
    const size_t name_len = std::min<size_t>(h.filename.size(), S::PKULX_FILENAME_SIZE - 1);
    std::memcpy(inner.data() + S::PKULX_OFFSET_FILENAME, h.filename.data(), name_len);
    inner[S::PKULX_OFFSET_FORMAT_VERSION] = S::PKULX_FORMAT_VERSION;
    inner[S::PKULX_OFFSET_TYPE] = h.type;
    inner[S::PKULX_OFFSET_OBJ] = h.obj;
    writeInt(inner, S::PKULX_OFFSET_VERSION_APP, h.version_app, 4);
    inner[S::PKULX_OFFSET_CHIP] = h.chip;
    inner[S::PKULX_OFFSET_FAMILY] = h.family;
    writeInt(inner, S::PKULX_OFFSET_SE_VERSION, h.se_version, 4);
    std::copy(h.product_id.begin(), h.product_id.end(), inner.begin() + S::PKULX_OFFSET_PRODUCT_ID);
    std::copy(field.begin(), field.end(), inner.begin() + S::PKULX_OFFSET_IMAGE);

    // The chain is made in clear, whatever the flags say, and then encrypted.
    const uint32_t header_crc = pkulxCrc32(inner.data() + S::PKULX_OFFSET_BASE_ADDR,
                                           S::PKULX_HEADER_SIZE - S::PKULX_OFFSET_BASE_ADDR);
    // Each step covers the one before: the header CRC is computed first, then copied in front of
    // the segment, and the segment CRC runs from that copy to the end of the container. The copy
    // and the field must therefore be in place before the segment CRC is taken.
    writeInt(inner, S::PKULX_OFFSET_HEADER_CRC, header_crc, 4);
    writeInt(inner, S::PKULX_OFFSET_SEGMENT_HEADER_CRC, header_crc, 4);
    writeInt(inner, S::PKULX_OFFSET_SEGMENT_CRC,
             pkulxCrc32(inner.data() + S::PKULX_OFFSET_SEGMENT_HEADER_CRC,
                        inner.size() - S::PKULX_OFFSET_SEGMENT_HEADER_CRC),
             4);
    // The header stays in clear, so its flags can be read without the key.
    if (key != nullptr &&
        !pkulxAesCtr(inner.data() + S::PKULX_HEADER_SIZE, inner.size() - S::PKULX_HEADER_SIZE,
                     *key)) {
        // After a failure part of the buffer may still be clear text.
        crypto::cleanse(inner);
        return std::nullopt;
    }
    return inner;
}

void pkulxSetContainerCrcs(Bytes& file, size_t off) {
    // A file too short for a container at off is left untouched.
    if (file.size() < off + S::PKULX_OFFSET_IMAGE) return;
    const uint32_t header_crc = pkulxCrc32(file.data() + off + S::PKULX_OFFSET_BASE_ADDR,
                                           S::PKULX_HEADER_SIZE - S::PKULX_OFFSET_BASE_ADDR);
    writeInt(file, off + S::PKULX_OFFSET_HEADER_CRC, header_crc, 4);
    // Behind an encrypted container's header stands ciphertext, while the segment CRCs were made
    // over clear text; without the key only the header CRC can be renewed.
    if ((file[off + S::PKULX_OFFSET_OBJ] & S::PKULX_OBJ_FORMAT_AES_CTR) != 0) return;
    writeInt(file, off + S::PKULX_OFFSET_SEGMENT_HEADER_CRC, header_crc, 4);
    const size_t from = off + S::PKULX_OFFSET_SEGMENT_HEADER_CRC;
    // The container is taken to reach the end of the file, so bytes appended after it would enter
    // this CRC.
    writeInt(file, off + S::PKULX_OFFSET_SEGMENT_CRC,
             pkulxCrc32(file.data() + from, file.size() - from), 4);
}

std::vector<PkulxSection> pkulxRecords(const PkulxRecordValues& v) {
    std::vector<PkulxSection> sections;
    if (v.lz4) {
        PkulxSection s{S::PKULX_SIGNATURE_SECTION_TYPE_LZ4, Bytes()};
        // Four values of 4 bytes each, in the order pkulxPack lists them.
        for (const uint32_t value : *v.lz4) appendInt(s.value, value, 4);
        sections.push_back(std::move(s));
    }
    if (v.aes_crc) {
        sections.push_back({S::PKULX_SIGNATURE_SECTION_TYPE_AES_CRC, ulx_int_toarr(*v.aes_crc, 4)});
    }
    sections.push_back({S::PKULX_SIGNATURE_SECTION_TYPE_FW_CRC32, ulx_int_toarr(v.fw_crc32, 4)});
    sections.push_back(
        {S::PKULX_SIGNATURE_SECTION_TYPE_FILENAME, Bytes(v.filename.begin(), v.filename.end())});
    sections.push_back({S::PKULX_SIGNATURE_SECTION_TYPE_FILEMD5, v.filemd5});
    return sections;
}

Bytes pkulxSignedFile(const Bytes& inner, const std::vector<PkulxSection>& sections, size_t gap) {
    Bytes file(S::PKULX_SIGNATURE_LEGHT, 0);
    std::copy(S::PKULX_SIGNATURE_START.begin(), S::PKULX_SIGNATURE_START.end(), file.begin());
    for (const auto& s : sections) {
        // A record is a 2-byte type, a 4-byte length and the value, so the 4-byte FW_CRC32 takes
        // 10 bytes.
        appendInt(file, s.type, 2);
        appendInt(file, s.value.size(), 4);
        file.insert(file.end(), s.value.begin(), s.value.end());
    }
    file.resize(file.size() + gap, 0);
    // Taken after the gap, so that the stored offset points at the container itself and not at the
    // zeros before it.
    const size_t container_offset = file.size();
    file.insert(file.end(), inner.begin(), inner.end());
    writeInt(file, S::PKULX_SIGNATURE_LENGTH_OFFSET, S::PKULX_SIGNATURE_LEGHT, 2);
    writeInt(file, S::PKULX_SIGNATURE_COUNT_OFFSET, sections.size(), 2);
    writeInt(file, S::PKULX_SIGNATURE_CONTAINER_OFFSET, container_offset, 4);
    writeInt(file, S::PKULX_SIGNATURE_FILE_LENGTH_OFFSET, file.size(), 4);
    // Must come last, since the digest covers the fields just written, the records and the
    // container.
    pkulxSetSignatureMd5(file);
    return file;
}

void pkulxSetSignatureMd5(Bytes& file) {
    if (file.size() < S::PKULX_SIGNATURE_LEGHT) return;
    // When an existing file is changed, pkulxSetContainerCrcs has to run before this, because the
    // CRCs it writes lie within the range hashed here.
    const size_t from = S::PKULX_SIGNATURE_LENGTH_OFFSET;
    const Bytes md5 = crypto::md5(file.data() + from, file.size() - from);
    std::copy(md5.begin(), md5.end(), file.begin() + S::PKULX_SIGNATURE_MD5_OFFSET);
}

PkulxPackResult pkulxPack(const PkulxPackRequest& request) {
    PkulxPackResult result;
    const Bytes& image = request.image;
    if (image.empty()) {
        result.error = "the image is empty";
        return result;
    }
    if (image.size() >= PKULX_MAX_IMAGE_SIZE) {
        result.error = "the image is 4 MiB or more (" + std::to_string(image.size()) + " bytes)";
        return result;
    }
    if (request.lz4 && !pkulxTypeCompressible(request.header.type)) {
        result.error = "images of type " + S::typeName(request.header.type) +
                       " are never compressed";
        return result;
    }

    PkulxHeaderFields header = request.header;
    // Whatever obj the request carries is replaced, so the flags always match what is really done
    // to the image.
    header.obj = S::PKULX_OBJ_FORMAT_BIN;
    if (request.aes) header.obj |= S::PKULX_OBJ_FORMAT_AES_CTR;
    if (request.lz4) header.obj |= S::PKULX_OBJ_FORMAT_LZ4;

    PkulxRecordValues records;
    records.filename = header.filename;
    // A digest given by the caller is recorded unchecked; otherwise the image is hashed before any
    // compression.
    records.filemd5 = request.source_md5.empty() ? crypto::md5(image) : request.source_md5;
    Bytes field;
    if (request.lz4) {
        std::optional<Bytes> lz4 = pkulxLz4ImageField(image, &result.error);
        if (!lz4) return result;
        field = std::move(*lz4);
        // The length of the stream alone: a 600-byte stream makes a 613-byte field with its
        // 13-byte prefix, and 600 is recorded. It has to be read before the zero fill lengthens
        // the field.
        result.compressed = field.size() - S::PKULX_LZ4_PREFIX_SIZE;
        // Lengths first, then CRCs, each pair with the stream before the image.
        records.lz4 = {static_cast<uint32_t>(result.compressed), static_cast<uint32_t>(image.size()),
                       pkulxCrc32(field.data() + S::PKULX_LZ4_PREFIX_SIZE, result.compressed),
                       pkulxCrc32(image)};
    } else {
        field = image;
    }
    if (request.aes) records.aes_crc = request.aes->crc();
    // FW_CRC32 covers the field as it stands in clear, with its zero fill.
    field.resize(pkulxZeroFilled(field.size()), 0);
    result.field_size = field.size();
    records.fw_crc32 = pkulxCrc32(field);
    const std::vector<PkulxSection> sections = pkulxRecords(records);

    std::optional<Bytes> inner =
        pkulxInnerContainer(header, field, request.aes ? &*request.aes : nullptr);
    // Only an encrypted result makes this copy worth wiping; otherwise the output holds the same
    // bytes in clear.
    if (request.aes) crypto::cleanse(field);
    if (!inner) {
        result.error = "the cryptographic library failed";
        return result;
    }
    // A plain result is the bare container, without records or MD5.
    result.file = request.plain ? std::move(*inner) : pkulxSignedFile(*inner, sections);
    return result;
}

}  // namespace ulx
