/*
 * Decodes a container in two stages and turns its numeric codes into names through fixed tables.
 * The first stage checks an optional signature block, gathers its records and finds where the
 * inner container starts; the second checks the header and, when the data is in clear, the
 * segment's CRCs. Both write into one result and stop at the first failure with an error code and
 * a text from the message object. The container and image in the result are views into the
 * caller's buffer, which must stay alive and unchanged while they are used.
 */
#include "programmer/sign.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/byte_reader.h"
#include "programmer/message.h"
#include "programmer/pkulx_checksums.h"

namespace ulx {

namespace {

// A chip code is a position in its family's table, counted from 1: code 1 is "ZGM130S037HGN", code
// 2 "ZGM130S037HGN1". Sorting a table or inserting a name in the middle would rename chips in
// existing files, so new names go at the end.
constexpr const char* kChipsZGM13[] = {
    "ZGM130S037HGN",
    "ZGM130S037HGN1",
};
constexpr const char* kChipsEFR32MG21[] = {
    "EFR32MG21A010F1024IM32", "EFR32MG21A010F512IM32", "EFR32MG21A010F768IM32",
    "EFR32MG21A020F1024IM32", "EFR32MG21A020F512IM32", "EFR32MG21A020F768IM32",
    "EFR32MG21B010F1024IM32", "EFR32MG21B010F512IM32", "EFR32MG21B010F768IM32",
    "EFR32MG21B020F1024IM32", "EFR32MG21B020F512IM32", "EFR32MG21B020F768IM32",
};
constexpr const char* kChipsZGM23[] = {
    "ZGM230SA27HGN",
    "ZGM230SA27HNN",
    "ZGM230SB27HGN",
    "ZGM230SB27HNN",
};
constexpr const char* kChipsMGM21[] = {
    "MGM210L022JIF", "MGM210L022JNF", "MGM210LA22JIF", "MGM210LA22JNF",
    "MGM210P022JIA", "MGM210P032JIA", "MGM210PA22JIA", "MGM210PA32JIA",
    "MGM210PB22JIA", "MGM210PB32JIA", "MGM211LA02JNF",
};
constexpr const char* kChipsEFR32ZG23[] = {
    "EFR32ZG23A010F512GM40", "EFR32ZG23A010F512GM48", "EFR32ZG23A020F512GM40",
    "EFR32ZG23A020F512GM48", "EFR32ZG23B010F512IM40", "EFR32ZG23B010F512IM48",
    "EFR32ZG23B011F512IM40", "EFR32ZG23B020F512IM40", "EFR32ZG23B020F512IM48",
    "EFR32ZG23B021F512IM40",
};
// The 41 names take codes 1 to 41: 41 gives "EFR32MG24B610F1536IM40", and 42 has no name.
constexpr const char* kChipsEFR32MG24[] = {
    "EFR32MG24A010F1024IM40", "EFR32MG24A010F1024IM48", "EFR32MG24A010F1536GM40",
    "EFR32MG24A010F1536GM48", "EFR32MG24A010F1536IM40", "EFR32MG24A010F1536IM48",
    "EFR32MG24A010F768IM40",  "EFR32MG24A010F768IM48",  "EFR32MG24A020F1024IM40",
    "EFR32MG24A020F1024IM48", "EFR32MG24A020F1536GM40", "EFR32MG24A020F1536GM48",
    "EFR32MG24A020F1536IM40", "EFR32MG24A020F1536IM48", "EFR32MG24A020F768IM40",
    "EFR32MG24A021F1024IM40", "EFR32MG24A110F1024IM48", "EFR32MG24A110F1536GM48",
    "EFR32MG24A111F1536GM48", "EFR32MG24A120F1536GM48", "EFR32MG24A121F1536GM48",
    "EFR32MG24A410F1536IM40", "EFR32MG24A410F1536IM48", "EFR32MG24A420F1536IM40",
    "EFR32MG24A420F1536IM48", "EFR32MG24A610F1536IM40", "EFR32MG24A620F1536IM40",
    "EFR32MG24B010F1024IM48", "EFR32MG24B010F1536IM40", "EFR32MG24B010F1536IM48",
    "EFR32MG24B020F1024IM48", "EFR32MG24B020F1536IM40", "EFR32MG24B020F1536IM48",
    "EFR32MG24B110F1536GM48", "EFR32MG24B110F1536IM48", "EFR32MG24B120F1536IM48",
    "EFR32MG24B210F1536IM40", "EFR32MG24B210F1536IM48", "EFR32MG24B220F1536IM48",
    "EFR32MG24B310F1536IM48", "EFR32MG24B610F1536IM40",
};

// Takes the array by reference, so the length comes from its type and follows when a name is
// added; a plain pointer would not compile.
template <size_t N>
constexpr size_t countOf(const char* const (&)[N]) {
    return N;
}

// Old chip codes of headers written before the family byte existed: (family, chip).
constexpr std::pair<uint8_t, uint8_t> kOldChipCodes[] = {
    {ULXProgSign::FAMILY_ZGM13, ULXProgSign::CHIP_ZGM130S037HGN1},
    {ULXProgSign::FAMILY_EFR32MG21, ULXProgSign::CHIP_EFR32MG21A020F1024IM32},
    {ULXProgSign::FAMILY_ZGM23, ULXProgSign::CHIP_ZGM230SB27HGN},
    {ULXProgSign::FAMILY_MGM21, ULXProgSign::CHIP_MGM210PA32JIA},
    {ULXProgSign::FAMILY_ZGM23, ULXProgSign::CHIP_ZGM230SA27HGN},
    {ULXProgSign::FAMILY_EFR32ZG23, ULXProgSign::CHIP_EFR32ZG23B010F512IM48},
    {ULXProgSign::FAMILY_EFR32ZG23, ULXProgSign::CHIP_EFR32ZG23B020F512IM48},
    {ULXProgSign::FAMILY_EFR32ZG23, ULXProgSign::CHIP_EFR32ZG23A020F512GM40},
};

// A 32-bit field of a section value, which may be shorter: missing bytes count as zero.
uint32_t paddedU32(ByteReader& value) { return static_cast<uint32_t>(value.uintPadded(4)); }

// Name text: bytes above 0x7F dropped, NUL characters removed wherever they stand.
std::string asciiText(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const uint8_t c : bytes) {
        // The loop does not stop at the first NUL, so the bytes 41 00 42 C3 give "AB".
        if (c != 0 && c <= 0x7F) out.push_back(static_cast<char>(c));
    }
    return out;
}

// out must have room for 16 bytes and holds a digest only when the result is true; false means
// that the library failed.
bool md5Of(const uint8_t* data, size_t size, uint8_t out[MD5_DIGEST_LENGTH]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    unsigned int len = 0;
    const bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data, size) == 1 &&
                    EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == MD5_DIGEST_LENGTH;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

// ---- Tables ----

const std::vector<std::pair<uint8_t, std::string>>& ULXProgSign::typeTable() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::pair<uint8_t, std::string>> table = {
        {PKULX_TYPE_BOOTLOADER, "BOOT"},
        {PKULX_TYPE_PROGBOARD, "PROGBOARD"},
        {PKULX_TYPE_RAMBOOT, "BOOT RAM"},
        {PKULX_TYPE_APP, "APP"},
        {PKULX_TYPE_KEY, "KEY"},
        {PKULX_TYPE_EXTENSION, "EXTENSION"},
        {PKULX_TYPE_SE, "SE"},
        {PKULX_TYPE_BOOT_PROGBOARD, "BOOT PROG"},
        {PKULX_TYPE_TUNE_RAM, "TUNE RAM"},
    };
    return table;
}

// An unlisted code gets the placeholder name and is no error here, so the decoder accepts image
// types it cannot name.
std::string ULXProgSign::typeName(uint8_t type) {
    for (const auto& [code, name] : typeTable()) {
        if (code == type) return name;
    }
    return PKULX_UNKNOWN_NAME;
}

// These names must not contain spaces, because objName() turns each inner space into a bar. The
// type names, such as "BOOT RAM", are not under this rule.
const std::vector<std::pair<uint8_t, std::string>>& ULXProgSign::objTable() {
    static const std::vector<std::pair<uint8_t, std::string>> table = {
        {PKULX_OBJ_FORMAT_BIN, "BIN"},
        {PKULX_OBJ_FORMAT_AES_CTR, "AES"},
        {PKULX_OBJ_FORMAT_LZ4, "LZ4"},
    };
    return table;
}

// Goes through the bits from lowest to highest, so the order of names follows the flag values and
// not the table. Bits without a table entry leave no trace in the text.
std::string ULXProgSign::obj_parse_int_to_str(uint8_t obj) {
    std::string out;
    for (unsigned bit = 0; bit < 8; ++bit) {
        const uint8_t value = static_cast<uint8_t>(1u << bit);
        if ((obj & value) == 0) continue;
        for (const auto& [flag, name] : objTable()) {
            if (flag == value) out += " " + name;
        }
    }
    return out;
}

// The leading space that obj_parse_int_to_str() puts before each name is cut off first, so " BIN
// LZ4" becomes "BIN|LZ4" without a bar in front.
std::string ULXProgSign::objName(uint8_t obj) {
    std::string names = obj_parse_int_to_str(obj);
    // Trim, then join the names with vertical bars.
    const size_t first = names.find_first_not_of(' ');
    // Reached when no known flag is set, even if unknown bits are.
    if (first == std::string::npos) return "N/A";
    const size_t last = names.find_last_not_of(' ');
    names = names.substr(first, last - first + 1);
    for (char& c : names) {
        if (c == ' ') c = '|';
    }
    return names;
}

// Entries are found by their code, so their order does not matter. The third field is null for
// ZGM13, and code that prints it has to allow for that.
const std::vector<ULXChipFamily>& ULXProgSign::families() {
    static const std::vector<ULXChipFamily> table = {
        {FAMILY_ZGM13, "ZGM13", nullptr, true, 60, kChipsZGM13, countOf(kChipsZGM13)},
        {FAMILY_EFR32MG21, "EFR32MG21", "SERIES2 C1", false, 124, kChipsEFR32MG21,
         countOf(kChipsEFR32MG21)},
        {FAMILY_ZGM23, "ZGM23", "SERIES2 C3", true, 60, kChipsZGM23, countOf(kChipsZGM23)},
        {FAMILY_MGM21, "MGM21", "SERIES2 C1", false, 124, kChipsMGM21, countOf(kChipsMGM21)},
        {FAMILY_EFR32ZG23, "EFR32ZG23", "SERIES2 C3", true, 60, kChipsEFR32ZG23,
         countOf(kChipsEFR32ZG23)},
        {FAMILY_EFR32MG24, "EFR32MG24", "SERIES2 C4", false, 124, kChipsEFR32MG24,
         countOf(kChipsEFR32MG24)},
    };
    return table;
}

// The pointer leads into the static table: the caller does not own it, and null means an unknown
// family.
const ULXChipFamily* ULXProgSign::family(uint8_t family) {
    for (const auto& f : families()) {
        if (f.code == family) return &f;
    }
    return nullptr;
}

std::optional<std::string> ULXProgSign::familyName(uint8_t family) {
    // The class name is needed because the parameter hides the method of the same name.
    const ULXChipFamily* f = ULXProgSign::family(family);
    if (f == nullptr) return std::nullopt;
    return std::string(f->name);
}

std::optional<std::string> ULXProgSign::chipName(uint8_t family, uint8_t chip) {
    const ULXChipFamily* f = ULXProgSign::family(family);
    // Codes start at 1, so 0 must be refused before chip - 1 is used as an index. ZGM23 has four
    // chips: code 3 gives "ZGM230SB27HGN", code 5 nothing.
    if (f == nullptr || chip == 0 || chip > f->chip_count) return std::nullopt;
    return std::string(f->chips[chip - 1]);
}

// When the chip byte is CHIP_OLD, the family byte holds an old chip code, used as an index into
// kOldChipCodes. A family byte of 3 gives MGM210PA32JIA in family MGM21; 8 and above give unknown
// for both. The table stores family first, while the returned pair has the chip first.
std::pair<uint8_t, uint8_t> ULXProgSign::old_chip_family(uint8_t chip, uint8_t family) {
    if (chip != CHIP_OLD) return {chip, family};
    if (family < std::size(kOldChipCodes)) {
        const auto& [new_family, new_chip] = kOldChipCodes[family];
        return {new_chip, new_family};
    }
    return {CHIP_UNKNOWN, FAMILY_UNKNOWN};
}

// ---- Decoder ----

PkulxResult ULXProgSign::decoder(const Bytes& data, const ULXProgMessage& messages) {
    return _decoder(data.data(), data.size(), messages);
}

PkulxResult ULXProgSign::decoder(const uint8_t* data, size_t size, const ULXProgMessage& messages) {
    // With a size of 0 the first stage compares no marker, and the second refuses the input as too
    // small.
    if (data == nullptr) size = 0;
    return _decoder(data, size, messages);
}

PkulxResult ULXProgSign::_decoder(const uint8_t* data, size_t size,
                                  const ULXProgMessage& messages) {
    PkulxResult result;
    if (!_decoder_pkulx_ext(data, size, messages, result)) return result;
    // The records are moved out while the second stage runs and put back only if it succeeds, so a
    // result with an error has no records to rely on.
    PkulxExt ext = std::move(result.pkulx_ext);
    const ULXByteView container = result.pkulx_data;
    if (!_decoder_pkulx(container, messages, result)) return result;
    result.pkulx_ext = std::move(ext);
    result.pkulx_data = container;
    return result;
}

namespace {

// One section record of the signature block into ext; unknown types are passed over.
void takeSignatureRecord(uint16_t type, ByteView value, PkulxExt& ext) {
    // The reader moves on with each field, so the LZ4 values must be taken in stored order. A
    // 12-byte LZ4 value would leave the last one, uncompressed_crc32, at 0.
    ByteReader fields(value);
    // A type that occurs twice overwrites the earlier value, so the last record counts.
    switch (type) {
        case ULXProgSign::PKULX_SIGNATURE_SECTION_TYPE_FILENAME:
            ext.filename_full_original = asciiText(value);
            break;
        case ULXProgSign::PKULX_SIGNATURE_SECTION_TYPE_FILEMD5:
            // Kept at whatever length it has; the comparison in pkulxVerify() fails if that is not
            // 16 bytes.
            ext.filemd5_full_original = value.bytes();
            break;
        case ULXProgSign::PKULX_SIGNATURE_SECTION_TYPE_AES_CRC:
            ext.aes_key_crcr32 = paddedU32(fields);
            break;
        case ULXProgSign::PKULX_SIGNATURE_SECTION_TYPE_FW_CRC32:
            ext.fw_crc32 = paddedU32(fields);
            break;
        case ULXProgSign::PKULX_SIGNATURE_SECTION_TYPE_LZ4: {
            PkulxLz4Struct lz4;
            lz4.compressed_len = paddedU32(fields);
            lz4.uncompressed_len = paddedU32(fields);
            lz4.compressed_crc32 = paddedU32(fields);
            lz4.uncompressed_crc32 = paddedU32(fields);
            ext.lz4_struct = lz4;
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Stage 1: the signature block and its section records.
bool ULXProgSign::_decoder_pkulx_ext(const uint8_t* data, size_t size,
                                     const ULXProgMessage& messages, PkulxResult& result) {
    auto fail = [&result](const char* text) {
        result.error = ERROR_INVALID;
        result.error_str = text;
        return false;
    };

    result.pkulx_ext = PkulxExt{};
    // The size is tested first so that the marker comparison does not read past a short buffer.
    if (size < PKULX_SIGNATURE_LEGHT ||
        std::memcmp(data, PKULX_SIGNATURE_START.data(), PKULX_SIGNATURE_START.size()) != 0) {
        // A plain file: the whole file is the inner container.
        result.pkulx_data = ULXByteView{data, size};
        return true;
    }

    uint8_t digest[MD5_DIGEST_LENGTH];
    // The digest covers everything from the length fields to the end of the file, so the start
    // marker and the MD5 itself stay outside. It is checked before the lengths and records are
    // read.
    if (!md5Of(data + PKULX_SIGNATURE_LENGTH_OFFSET, size - PKULX_SIGNATURE_LENGTH_OFFSET,
               digest) ||
        std::memcmp(digest, data + PKULX_SIGNATURE_MD5_OFFSET, PKULX_SIGNATURE_MD5_SIZE) != 0) {
        return fail(messages.lang.STRING_ERROR_DECODE_CRC);
    }

    // After the start marker and the MD5: the block's length, the section count, where the
    // container starts and the file's length.
    ByteReader head(data, size);
    head.skip(PKULX_SIGNATURE_LENGTH_OFFSET);
    // Held in 64 bits so that the sum of block length and record head below cannot wrap, even
    // where size_t has 32 bits.
    const uint64_t signature_length = head.u16().value_or(0);
    const uint64_t section_count = head.u16().value_or(0);
    const uint64_t container_offset = head.u32().value_or(0);
    const uint64_t file_length = head.u32().value_or(0);

    // An exact match is asked for, so a file cut short or with bytes added at its end is refused.
    if (file_length != size) return fail(messages.lang.STRING_ERROR_DECODE_DATA);
    if (container_offset >= file_length) return fail(messages.lang.STRING_ERROR_DECODE_DATA);
    // With records announced, at least one record head has to fit between the block and the
    // container. Without records the container must follow the block directly, as the next check
    // demands.
    if (section_count > 0 && signature_length + PKULX_SIGNATURE_SECTION_SIZE > container_offset) {
        return fail(messages.lang.STRING_ERROR_DECODE_DATA);
    }
    if (section_count == 0 && signature_length != container_offset) {
        return fail(messages.lang.STRING_ERROR_DECODE_DATA);
    }

    // The records (type, value length, value) lie between the end of the block and the
    // container, which lies inside the file; each one read moves the reader on by at least its
    // head, so the walk ends within the section count.
    PkulxExt& ext = result.pkulx_ext;
    // This reader ends where the container starts, so a record with too large a value length fails
    // instead of reaching into the container.
    ByteReader records(data, static_cast<size_t>(container_offset));
    records.skip(static_cast<size_t>(signature_length));
    for (uint64_t i = 0; i < section_count; ++i) {
        const auto type = records.u16();
        const auto value_length = records.u32();
        if (!type || !value_length) return fail(messages.lang.STRING_ERROR_DECODE_DATA);
        const auto value = records.view(*value_length);
        if (!value) return fail(messages.lang.STRING_ERROR_DECODE_DATA);
        takeSignatureRecord(*type, *value, ext);
    }

    const auto offset = static_cast<size_t>(container_offset);
    // Bytes left over between the last record and the container are accepted, which allows for the
    // gap that pkulxSignedFile() can put there.
    result.pkulx_data = ULXByteView{data + offset, size - offset};
    return true;
}

// Stage 2: the inner container.
bool ULXProgSign::_decoder_pkulx(ULXByteView container, const ULXProgMessage& messages,
                                 PkulxResult& result) {
    auto fail = [&result](const char* text) {
        result.error = ERROR_INVALID;
        result.error_str = text;
        return false;
    };

    const uint8_t* c = container.data();
    const size_t size = container.size();
    // The fixed offsets and the size subtractions below rest on this check.
    if (size < PKULX_MIN_CONTAINER_SIZE) return fail(messages.lang.STRING_ERROR_DECODE_SMALL);

    // The header, field by field; its CRC covers everything after the CRC itself.
    ByteReader header(c, PKULX_HEADER_SIZE);
    const uint32_t header_crc = header.u32().value_or(0);
    // Checked before the fields are stored, so the dictionary is filled only from a header whose
    // CRC fits.
    if (pkulxCrc32(c + PKULX_OFFSET_BASE_ADDR, PKULX_HEADER_SIZE - PKULX_OFFSET_BASE_ADDR) !=
        header_crc) {
        return fail(messages.lang.STRING_ERROR_DECODE_CRC);
    }
    // The reads follow the header's layout: leaving one out or swapping two of different width
    // would shift the fields after it. Values stored here remain in the result if a later check
    // fails.
    PkulxDict& d = result.pkulx_dict;
    d.base_addr = header.u32().value_or(0);
    d.size = header.u32().value_or(0);
    d.timestamp = header.u64().value_or(0);
    // The full fixed width is consumed even when the name is shorter, which keeps the next fields
    // in place.
    d.filename = asciiText(header.view(PKULX_FILENAME_SIZE).value_or(ByteView{}));
    header.skip(1);  // format version
    d.type = header.u8().value_or(0);
    d.type_name = typeName(d.type);
    d.obj = header.u8().value_or(0);
    d.obj_name = objName(d.obj);
    d.version_app = header.u32().value_or(0);
    const uint8_t chip_code = header.u8().value_or(0);
    const uint8_t family_code = header.u8().value_or(0);
    d.se_version = header.u32().value_or(0);

    const auto [chip, family] = old_chip_family(chip_code, family_code);
    d.chip = chip;
    d.family = family;
    // Only the unknown codes stop the decoding. A chip or family that is merely absent from the
    // tables goes on with the placeholder name set below.
    if (chip == CHIP_UNKNOWN || family == FAMILY_UNKNOWN) {
        return fail(messages.lang.STRING_ERROR_CHIP_DECODE_INT);
    }
    d.family_name = familyName(family).value_or(PKULX_UNKNOWN_NAME);
    d.chip_name = chipName(family, chip).value_or(PKULX_UNKNOWN_NAME);

    // The view shows the image field as stored, possibly encrypted or compressed. Its length is
    // not compared with d.size here; pkulxVerify() does that.
    d.bin_data = ULXByteView{c + PKULX_OFFSET_IMAGE, size - PKULX_OFFSET_IMAGE};

    // The segment after the header starts with its own CRC and a copy of the header CRC.
    ByteReader segment(c + PKULX_OFFSET_SEGMENT_CRC, size - PKULX_OFFSET_SEGMENT_CRC);
    const uint32_t segment_crc = segment.u32().value_or(0);
    const uint32_t segment_header_crc = segment.u32().value_or(0);
    // With the AES flag set, both values are still encrypted and mean nothing without the key, so
    // pkulxVerify() checks them after decryption.
    if ((d.obj & PKULX_OBJ_FORMAT_AES_CTR) == 0) {
        // In clear the segment repeats the header CRC and its own CRC covers the image.
        if (segment_header_crc != header_crc) return fail(messages.lang.STRING_ERROR_DECODE_CRC);
        // The CRC starts behind its own four bytes and takes in the header CRC copy, which ties
        // the image to this header.
        if (segment_crc !=
            pkulxCrc32(c + PKULX_OFFSET_SEGMENT_HEADER_CRC, size - PKULX_OFFSET_SEGMENT_HEADER_CRC)) {
            return fail(messages.lang.STRING_ERROR_DECODE_CRC);
        }
    }

    result.error = ERROR_OK;
    result.error_str.clear();
    return true;
}

}  // namespace ulx
