// pkulx firmware containers: the file layout, the decoder that checks a file before it reaches
// the board, and the tables that name image types, format flags, chip families and chips.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace ulx {

class ULXProgMessage;

// A window into the file given to the decoder.
using ULXByteView = ByteView;

// One chip family: display name, secure-element series, DSK support, user-data limit, and its
// chips in code order (chip code 1 is chips[0]).
struct ULXChipFamily {
    uint8_t code;
    const char* name;
    const char* name_se;  // nullptr: the family has no secure-element series
    bool dsk;             // devices can be given a Z-Wave DSK generated at flashing time
    uint32_t user_data_max_flash_less_crc;
    const char* const* chips;
    size_t chip_count;
};

// Values of the LZ4 section record.
struct PkulxLz4Struct {
    uint32_t compressed_len = 0;
    uint32_t uncompressed_len = 0;
    uint32_t compressed_crc32 = 0;
    uint32_t uncompressed_crc32 = 0;
};

// The decoded inner header.
struct PkulxDict {
    uint32_t base_addr = 0;
    uint32_t size = 0;  // image size field as stored
    uint64_t timestamp = 0;
    std::string filename;
    uint8_t type = 0;
    std::string type_name;
    uint8_t obj = 0;
    std::string obj_name;
    uint32_t version_app = 0;
    uint32_t se_version = 0;
    uint8_t chip = 0;    // after the old-style conversion
    uint8_t family = 0;  // after the old-style conversion
    std::string chip_name;
    std::string family_name;
    ULXByteView bin_data;  // the image field (still encrypted when "AES" is set)
};

// Values of the section records; a field is set when its record was met (the last one wins).
struct PkulxExt {
    std::optional<std::string> filename_full_original;
    std::optional<Bytes> filemd5_full_original;
    std::optional<uint32_t> aes_key_crcr32;
    std::optional<uint32_t> fw_crc32;
    std::optional<PkulxLz4Struct> lz4_struct;

    bool empty() const {
        return !filename_full_original && !filemd5_full_original && !aes_key_crcr32 && !fw_crc32 &&
               !lz4_struct;
    }
};

// The decoder's result. On failure only error and error_str carry meaning. The byte views
// point into the buffer handed to the decoder.
struct PkulxResult {
    int error = 1;
    std::string error_str;
    PkulxDict pkulx_dict;
    PkulxExt pkulx_ext;
    ULXByteView pkulx_data;  // the inner container, as it goes to the board

    bool ok() const { return error == 0; }
};

class ULXProgSign {
  public:
    // Decoder result codes.
    static constexpr int ERROR_OK = 0;
    static constexpr int ERROR_INVALID = 1;

    // Signature block.
    static constexpr std::array<uint8_t, 14> PKULX_SIGNATURE_START = {
        0x2E, 0x70, 0x6B, 0x75, 0x6C, 0x78, 0x86, 0xCA, 0xD5, 0x22, 0xC5, 0x0C, 0x44, 0x94};
    static constexpr size_t PKULX_SIGNATURE_LEGHT = 64;
    static constexpr size_t PKULX_SIGNATURE_SECTION_SIZE = 6;
    static constexpr size_t PKULX_SIGNATURE_MD5_OFFSET = 14;
    static constexpr size_t PKULX_SIGNATURE_MD5_SIZE = 16;
    static constexpr size_t PKULX_SIGNATURE_LENGTH_OFFSET = 30;
    static constexpr size_t PKULX_SIGNATURE_COUNT_OFFSET = 32;
    static constexpr size_t PKULX_SIGNATURE_CONTAINER_OFFSET = 34;
    static constexpr size_t PKULX_SIGNATURE_FILE_LENGTH_OFFSET = 38;
    static constexpr uint16_t PKULX_SIGNATURE_SECTION_TYPE_FILENAME = 0;
    static constexpr uint16_t PKULX_SIGNATURE_SECTION_TYPE_FILEMD5 = 1;
    static constexpr uint16_t PKULX_SIGNATURE_SECTION_TYPE_AES_CRC = 2;
    static constexpr uint16_t PKULX_SIGNATURE_SECTION_TYPE_FW_CRC32 = 3;
    static constexpr uint16_t PKULX_SIGNATURE_SECTION_TYPE_LZ4 = 4;

    // Inner container.
    static constexpr size_t PKULX_HEADER_SIZE = 80;
    static constexpr size_t PKULX_HEADER_AES_CTR_SIZE = 32;
    static constexpr size_t PKULX_BLOCK_SIZE = 16;
    static constexpr size_t PKULX_MIN_CONTAINER_SIZE =
        PKULX_HEADER_SIZE + PKULX_HEADER_AES_CTR_SIZE + PKULX_BLOCK_SIZE;
    static constexpr size_t PKULX_FILENAME_SIZE = 32;
    static constexpr size_t PKULX_LZ4_PREFIX_SIZE = 13;
    static constexpr uint8_t PKULX_FORMAT_VERSION = 1;
    // Header field offsets.
    static constexpr size_t PKULX_OFFSET_HEADER_CRC = 0;
    static constexpr size_t PKULX_OFFSET_BASE_ADDR = 4;
    static constexpr size_t PKULX_OFFSET_SIZE = 8;
    static constexpr size_t PKULX_OFFSET_TIMESTAMP = 12;
    static constexpr size_t PKULX_OFFSET_FILENAME = 20;
    static constexpr size_t PKULX_OFFSET_FORMAT_VERSION = 52;
    static constexpr size_t PKULX_OFFSET_TYPE = 53;
    static constexpr size_t PKULX_OFFSET_OBJ = 54;
    static constexpr size_t PKULX_OFFSET_VERSION_APP = 55;
    static constexpr size_t PKULX_OFFSET_CHIP = 59;
    static constexpr size_t PKULX_OFFSET_FAMILY = 60;
    static constexpr size_t PKULX_OFFSET_SE_VERSION = 61;
    // CTR segment field offsets (from the start of the inner container).
    static constexpr size_t PKULX_OFFSET_SEGMENT_CRC = 80;
    static constexpr size_t PKULX_OFFSET_SEGMENT_HEADER_CRC = 84;
    static constexpr size_t PKULX_OFFSET_PRODUCT_ID = 88;
    static constexpr size_t PKULX_PRODUCT_ID_SIZE = 16;
    static constexpr size_t PKULX_OFFSET_IMAGE = 112;

    // Image types.
    static constexpr uint8_t PKULX_TYPE_BOOTLOADER = 0;
    static constexpr uint8_t PKULX_TYPE_PROGBOARD = 1;
    static constexpr uint8_t PKULX_TYPE_RAMBOOT = 2;
    static constexpr uint8_t PKULX_TYPE_APP = 3;
    static constexpr uint8_t PKULX_TYPE_KEY = 4;
    static constexpr uint8_t PKULX_TYPE_EXTENSION = 5;
    static constexpr uint8_t PKULX_TYPE_SE = 6;
    static constexpr uint8_t PKULX_TYPE_BOOT_PROGBOARD = 7;
    static constexpr uint8_t PKULX_TYPE_TUNE_RAM = 8;
    static constexpr const char* PKULX_UNKNOWN_NAME = "UNKNOWN";

    // Format flags of the obj byte.
    static constexpr uint8_t PKULX_OBJ_FORMAT_BIN = 1;
    static constexpr uint8_t PKULX_OBJ_FORMAT_AES_CTR = 2;
    static constexpr uint8_t PKULX_OBJ_FORMAT_LZ4 = 4;

    // Chip families.
    static constexpr uint8_t FAMILY_ZGM13 = 0;
    static constexpr uint8_t FAMILY_EFR32MG21 = 1;
    static constexpr uint8_t FAMILY_ZGM23 = 2;
    static constexpr uint8_t FAMILY_MGM21 = 3;
    static constexpr uint8_t FAMILY_EFR32ZG23 = 4;
    static constexpr uint8_t FAMILY_EFR32MG24 = 5;
    static constexpr uint8_t FAMILY_UNKNOWN = 255;
    static constexpr uint8_t CHIP_UNKNOWN = 255;
    static constexpr uint8_t CHIP_OLD = 0;
    // Chips, numbered from 1 within their family.
    // ZGM13
    static constexpr uint8_t CHIP_ZGM130S037HGN = 1;
    static constexpr uint8_t CHIP_ZGM130S037HGN1 = 2;
    // EFR32MG21
    static constexpr uint8_t CHIP_EFR32MG21A010F1024IM32 = 1;
    static constexpr uint8_t CHIP_EFR32MG21A010F512IM32 = 2;
    static constexpr uint8_t CHIP_EFR32MG21A010F768IM32 = 3;
    static constexpr uint8_t CHIP_EFR32MG21A020F1024IM32 = 4;
    static constexpr uint8_t CHIP_EFR32MG21A020F512IM32 = 5;
    static constexpr uint8_t CHIP_EFR32MG21A020F768IM32 = 6;
    static constexpr uint8_t CHIP_EFR32MG21B010F1024IM32 = 7;
    static constexpr uint8_t CHIP_EFR32MG21B010F512IM32 = 8;
    static constexpr uint8_t CHIP_EFR32MG21B010F768IM32 = 9;
    static constexpr uint8_t CHIP_EFR32MG21B020F1024IM32 = 10;
    static constexpr uint8_t CHIP_EFR32MG21B020F512IM32 = 11;
    static constexpr uint8_t CHIP_EFR32MG21B020F768IM32 = 12;
    // ZGM23
    static constexpr uint8_t CHIP_ZGM230SA27HGN = 1;
    static constexpr uint8_t CHIP_ZGM230SA27HNN = 2;
    static constexpr uint8_t CHIP_ZGM230SB27HGN = 3;
    static constexpr uint8_t CHIP_ZGM230SB27HNN = 4;
    // MGM21
    static constexpr uint8_t CHIP_MGM210L022JIF = 1;
    static constexpr uint8_t CHIP_MGM210L022JNF = 2;
    static constexpr uint8_t CHIP_MGM210LA22JIF = 3;
    static constexpr uint8_t CHIP_MGM210LA22JNF = 4;
    static constexpr uint8_t CHIP_MGM210P022JIA = 5;
    static constexpr uint8_t CHIP_MGM210P032JIA = 6;
    static constexpr uint8_t CHIP_MGM210PA22JIA = 7;
    static constexpr uint8_t CHIP_MGM210PA32JIA = 8;
    static constexpr uint8_t CHIP_MGM210PB22JIA = 9;
    static constexpr uint8_t CHIP_MGM210PB32JIA = 10;
    static constexpr uint8_t CHIP_MGM211LA02JNF = 11;
    // EFR32ZG23
    static constexpr uint8_t CHIP_EFR32ZG23A010F512GM40 = 1;
    static constexpr uint8_t CHIP_EFR32ZG23A010F512GM48 = 2;
    static constexpr uint8_t CHIP_EFR32ZG23A020F512GM40 = 3;
    static constexpr uint8_t CHIP_EFR32ZG23A020F512GM48 = 4;
    static constexpr uint8_t CHIP_EFR32ZG23B010F512IM40 = 5;
    static constexpr uint8_t CHIP_EFR32ZG23B010F512IM48 = 6;
    static constexpr uint8_t CHIP_EFR32ZG23B011F512IM40 = 7;
    static constexpr uint8_t CHIP_EFR32ZG23B020F512IM40 = 8;
    static constexpr uint8_t CHIP_EFR32ZG23B020F512IM48 = 9;
    static constexpr uint8_t CHIP_EFR32ZG23B021F512IM40 = 10;
    // EFR32MG24
    static constexpr uint8_t CHIP_EFR32MG24A010F1024IM40 = 1;
    static constexpr uint8_t CHIP_EFR32MG24A010F1024IM48 = 2;
    static constexpr uint8_t CHIP_EFR32MG24A010F1536GM40 = 3;
    static constexpr uint8_t CHIP_EFR32MG24A010F1536GM48 = 4;
    static constexpr uint8_t CHIP_EFR32MG24A010F1536IM40 = 5;
    static constexpr uint8_t CHIP_EFR32MG24A010F1536IM48 = 6;
    static constexpr uint8_t CHIP_EFR32MG24A010F768IM40 = 7;
    static constexpr uint8_t CHIP_EFR32MG24A010F768IM48 = 8;
    static constexpr uint8_t CHIP_EFR32MG24A020F1024IM40 = 9;
    static constexpr uint8_t CHIP_EFR32MG24A020F1024IM48 = 10;
    static constexpr uint8_t CHIP_EFR32MG24A020F1536GM40 = 11;
    static constexpr uint8_t CHIP_EFR32MG24A020F1536GM48 = 12;
    static constexpr uint8_t CHIP_EFR32MG24A020F1536IM40 = 13;
    static constexpr uint8_t CHIP_EFR32MG24A020F1536IM48 = 14;
    static constexpr uint8_t CHIP_EFR32MG24A020F768IM40 = 15;
    static constexpr uint8_t CHIP_EFR32MG24A021F1024IM40 = 16;
    static constexpr uint8_t CHIP_EFR32MG24A110F1024IM48 = 17;
    static constexpr uint8_t CHIP_EFR32MG24A110F1536GM48 = 18;
    static constexpr uint8_t CHIP_EFR32MG24A111F1536GM48 = 19;
    static constexpr uint8_t CHIP_EFR32MG24A120F1536GM48 = 20;
    static constexpr uint8_t CHIP_EFR32MG24A121F1536GM48 = 21;
    static constexpr uint8_t CHIP_EFR32MG24A410F1536IM40 = 22;
    static constexpr uint8_t CHIP_EFR32MG24A410F1536IM48 = 23;
    static constexpr uint8_t CHIP_EFR32MG24A420F1536IM40 = 24;
    static constexpr uint8_t CHIP_EFR32MG24A420F1536IM48 = 25;
    static constexpr uint8_t CHIP_EFR32MG24A610F1536IM40 = 26;
    static constexpr uint8_t CHIP_EFR32MG24A620F1536IM40 = 27;
    static constexpr uint8_t CHIP_EFR32MG24B010F1024IM48 = 28;
    static constexpr uint8_t CHIP_EFR32MG24B010F1536IM40 = 29;
    static constexpr uint8_t CHIP_EFR32MG24B010F1536IM48 = 30;
    static constexpr uint8_t CHIP_EFR32MG24B020F1024IM48 = 31;
    static constexpr uint8_t CHIP_EFR32MG24B020F1536IM40 = 32;
    static constexpr uint8_t CHIP_EFR32MG24B020F1536IM48 = 33;
    static constexpr uint8_t CHIP_EFR32MG24B110F1536GM48 = 34;
    static constexpr uint8_t CHIP_EFR32MG24B110F1536IM48 = 35;
    static constexpr uint8_t CHIP_EFR32MG24B120F1536IM48 = 36;
    static constexpr uint8_t CHIP_EFR32MG24B210F1536IM40 = 37;
    static constexpr uint8_t CHIP_EFR32MG24B210F1536IM48 = 38;
    static constexpr uint8_t CHIP_EFR32MG24B220F1536IM48 = 39;
    static constexpr uint8_t CHIP_EFR32MG24B310F1536IM48 = 40;
    static constexpr uint8_t CHIP_EFR32MG24B610F1536IM40 = 41;
    // Largest user_data_max_flash_less_crc of all families.
    static constexpr uint32_t USER_DATA_MAX_FLASH_LESS_CRC = 124;

    // ---- Tables ----

    // Image type names in code order (PKULX_TYPE_TO_NAME).
    static const std::vector<std::pair<uint8_t, std::string>>& typeTable();
    static const std::vector<std::pair<uint8_t, std::string>>& PKULX_TYPE_TO_NAME() {
        return typeTable();
    }
    // Name of an image type, "UNKNOWN" for codes without one.
    static std::string typeName(uint8_t type);
    // Format flag names by bit value (PKULX_OBJ_TO_NAME), in bit order.
    static const std::vector<std::pair<uint8_t, std::string>>& objTable();
    static const std::vector<std::pair<uint8_t, std::string>>& PKULX_OBJ_TO_NAME() {
        return objTable();
    }
    // " BIN AES LZ4" for 7, "" when no named bit is set.
    static std::string obj_parse_int_to_str(uint8_t obj);
    // "BIN|AES" for 3, "N/A" when no named bit is set.
    static std::string objName(uint8_t obj);

    // FAMILY_DICT_INT_TO_STR, in family code order.
    static const std::vector<ULXChipFamily>& families();
    static const std::vector<ULXChipFamily>& FAMILY_DICT_INT_TO_STR() { return families(); }
    static const ULXChipFamily* family(uint8_t family);
    // Direct lookups (no old-style conversion); empty when not found.
    static std::optional<std::string> familyName(uint8_t family);
    static std::optional<std::string> chipName(uint8_t family, uint8_t chip);

    // Old-style header conversion: returns (chip, family). Chip not 0: unchanged. Chip 0 with
    // an old chip code in family: that code's chip and family. Otherwise (255, 255).
    static std::pair<uint8_t, uint8_t> old_chip_family(uint8_t chip, uint8_t family);

    // ---- Decoder ----

    // Checks a whole pkulx file and decodes it. The views of the result point into data.
    static PkulxResult decoder(const Bytes& data, const ULXProgMessage& messages);
    static PkulxResult decoder(const uint8_t* data, size_t size, const ULXProgMessage& messages);
    // The views would dangle.
    static PkulxResult decoder(Bytes&& data, const ULXProgMessage& messages) = delete;

  private:
    static PkulxResult _decoder(const uint8_t* data, size_t size, const ULXProgMessage& messages);
    static bool _decoder_pkulx_ext(const uint8_t* data, size_t size, const ULXProgMessage& messages,
                                   PkulxResult& result);
    static bool _decoder_pkulx(ULXByteView container, const ULXProgMessage& messages,
                               PkulxResult& result);
};

}  // namespace ulx
