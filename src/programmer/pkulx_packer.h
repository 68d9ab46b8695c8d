// Making pkulx containers: the inner container (header, CTR segment, image field), the
// signature block with its section records, and the packer that puts them together from an
// image, its flags and its key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "programmer/pkulx_aes_ctr.h"

namespace ulx {

// The fields of the inner header as they are written.
struct PkulxHeaderFields {
    uint32_t base_addr = 0;
    uint64_t timestamp = 0;
    std::string filename;  // ASCII; the header keeps its first 31 characters
    uint8_t type = 0;
    uint8_t obj = 0;
    uint32_t version_app = 0;
    uint8_t chip = 0;
    uint8_t family = 0;
    uint32_t se_version = 0;
    std::array<uint8_t, 16> product_id{};
};

struct PkulxSection {
    uint16_t type = 0;
    Bytes value;
};

// The values of the section records.
struct PkulxRecordValues {
    // compressed length, uncompressed length, CRC-32 of the stream, of the uncompressed image
    std::optional<std::array<uint32_t, 4>> lz4;
    std::optional<uint32_t> aes_crc;
    uint32_t fw_crc32 = 0;
    std::string filename;
    Bytes filemd5;
};
// The records in the packer's order: LZ4, AES_CRC, FW_CRC32, FILENAME, FILEMD5.
std::vector<PkulxSection> pkulxRecords(const PkulxRecordValues& values);

// Rounds a length up to the next multiple of 16.
constexpr size_t pkulxZeroFilled(size_t n) { return (n + 15) / 16 * 16; }

// Header, CTR segment and the image field (field, zero filled), with the checksums set, and
// the segment and image field encrypted when a key is given (obj should then carry "AES").
// Nothing when the cryptographic library fails.
std::optional<Bytes> pkulxInnerContainer(const PkulxHeaderFields& header, const Bytes& field,
                                         const PkulxAesKey* key);
// Sets the header CRC of the inner container at `offset`, and, when its "AES" flag is clear,
// the segment's copy of it and the segment CRC.
void pkulxSetContainerCrcs(Bytes& file, size_t offset = 0);
// The signature block, the records, `gap` zero bytes and the inner container, with the
// lengths and the MD5 set.
Bytes pkulxSignedFile(const Bytes& inner, const std::vector<PkulxSection>& sections,
                      size_t gap = 0);
// Sets the MD5 of the signature block over the file from offset 30 to its end.
void pkulxSetSignatureMd5(Bytes& file);

// What the packer is asked to make.
struct PkulxPackRequest {
    PkulxHeaderFields header;  // obj is set by the packer: "BIN", plus "AES" and "LZ4" below
    Bytes image;               // the source image; for a key image its 88-byte payload
    Bytes source_md5;          // the FILEMD5 value; empty: MD5 of image
    bool lz4 = false;
    std::optional<PkulxAesKey> aes;
    bool plain = false;  // the inner container alone, no signature block
};

struct PkulxPackResult {
    std::optional<Bytes> file;
    std::string error;     // why there is no file
    size_t compressed = 0;  // with "LZ4": the compressed stream's length
    size_t field_size = 0;  // the image field's length
};

// The whole file, laid out as the format says: records LZ4 (compressed), AES_CRC (encrypted),
// FW_CRC32, FILENAME, FILEMD5. Refuses images of 4 MiB or more, empty ones, LZ4 for the types
// KEY, SE and BOOT PROG, and images whose LZ4 stream would need a sequence over 8192 bytes.
PkulxPackResult pkulxPack(const PkulxPackRequest& request);

// Whether an image type may be compressed (never KEY, SE or BOOT PROG).
bool pkulxTypeCompressible(uint8_t type);

}  // namespace ulx
