// pkulx containers for tests, made with the product's packer (programmer/pkulx_packer.h): a
// description in which every field may be set to anything, even what the packer would refuse
// (flags that do not match the data, chosen LZ4 record values), and the helpers that damage a
// file in one place and make its checksums match again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "programmer/pkulx_checksums.h"
#include "programmer/pkulx_packer.h"

namespace ulx::testing {

using ulx::pkulxCrc32;
using ulx::PkulxSection;

struct PkulxImage {
    uint32_t base_addr = 0x08000000;
    uint8_t type = 0;  // BOOT
    uint8_t obj = 1;   // BIN; the "AES" flag is added when a key is given
    uint32_t version_app = 0;
    uint8_t chip = 1;
    uint8_t family = 4;
    uint32_t se_version = 0;
    uint64_t timestamp = 1700000000;
    std::string filename = "image.bin";  // source name; the header keeps 31 characters
    Bytes product_id;                    // up to 16 bytes, zero filled
    // Content of the image field before its zero fill, stored as given. With the "LZ4" flag
    // the caller gives the 13-byte prefix and the stream (ulx::pkulxLz4ImageField).
    Bytes image;
    // Encrypts the CTR segment and the image field with AES-256-CTR and adds the AES_CRC record.
    std::optional<std::array<uint8_t, 32>> aes_key;
    std::array<uint8_t, 16> aes_iv{};
    // Values of the LZ4 record, written when set.
    std::optional<std::array<uint32_t, 4>> lz4_section;
    // MD5 of the source file for the FILEMD5 record; empty: the MD5 of image.
    Bytes source_md5;
    // false: a plain file (the inner container alone).
    bool extended = true;
};

Bytes pkulxMd5(const uint8_t* data, size_t size);

// The 80-byte header, the CTR segment and the zero-filled image field, encrypted when a key
// is given.
Bytes pkulxInner(const PkulxImage& image);
// The records the packer writes, in its order: LZ4, AES_CRC, FW_CRC32, FILENAME, FILEMD5.
std::vector<PkulxSection> pkulxSections(const PkulxImage& image);
// Signature block + records (+ gap zero bytes) + inner container, with lengths and MD5 set.
Bytes pkulxSign(const Bytes& inner, const std::vector<PkulxSection>& sections, size_t gap = 0);
// The whole file. Raises std::runtime_error when the cryptographic library fails.
Bytes pkulxPack(const PkulxImage& image);

// Recomputes the MD5 of a signed file after it was changed.
void pkulxResign(Bytes& file);
// Recomputes the header CRC of the inner container at offset, and for an unencrypted
// container the segment's copy of it and the segment CRC.
void pkulxFixCrcs(Bytes& file, size_t container_offset = 0);
// Container offset of a signed file (the 32-bit field at 34).
size_t pkulxContainerOffset(const Bytes& file);

// Bytes that compress as firmware does: 4-byte words from a small vocabulary, now and then one
// of their own.
Bytes firmwareLike(size_t size, uint32_t seed = 1);
// Bytes that do not repeat: no LZ4 match in them.
Bytes noiseBytes(size_t size, uint32_t seed = 1);

// The product's AES-256-CTR over a copy (encryption and decryption are the same).
Bytes pkulxAesCtr(const Bytes& data, const std::array<uint8_t, 32>& key,
                  const std::array<uint8_t, 16>& iv);

}  // namespace ulx::testing
