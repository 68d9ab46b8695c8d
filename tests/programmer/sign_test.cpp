// The container decoder against files built by the packer, each damaged in one place.
#include "programmer/sign.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/bytes.h"
#include "programmer/message.h"
#include "programmer/pkulx_lz4.h"
#include "support/pkulx_packer.h"

namespace ulx {
namespace {

using S = ULXProgSign;
using namespace ulx::testing;

// These texts are compared in full. They separate a file that is too short, a failed MD5 or CRC, a
// layout that contradicts itself under a correct MD5, and chip codes that are refused.
const char* const kSmall = "The data to decode is too small.";
const char* const kCrc = "The checksum of the decoded data does not match.";
const char* const kData = "The decoded data is not valid even though the checksum matches.";
const char* const kChip = "It was not possible to recognize the chip in the format.";

// Throws instead of returning nothing, so a slip in the long hexadecimal text shows up as such and
// not as a decoder failure.
Bytes fromHex(const std::string& hex) {
    auto bytes = ulx::parseHexText(hex);
    if (!bytes) throw std::invalid_argument("not hexadecimal bytes");
    return *bytes;
}

// Writes n bytes with the lowest first and leaves all checksums stale; the caller has to renew
// them if the change is to get past the MD5.
void putLe(Bytes& b, size_t off, uint64_t v, size_t n) { writeInt(b, off, v, n); }

// An extended file written by an independent tool: image 00..1F, base 0x08000000, packed at
// 1700000000 from "boot.bin", BOOT, BIN, version 0x01020304, chip 3 of family 4, SE version 5;
// records FW_CRC32, FILENAME, FILEMD5.
const char* const kGoldenFile =
    "2E706B756C7886CAD522C50C4494208D278CA68A59E118305E9BABEB68074000"
    "03006E000000FE00000000000000000000000000000000000000000000000000"
    "0300040000008A7E2691000008000000626F6F742E62696E010010000000B4FF"
    "CB23737CEC315A4A4D1AA2A620CEDF629593000000082000000000F153650000"
    "0000626F6F742E62696E00000000000000000000000000000000000000000000"
    "000001000104030201030405000000000000000000000000000000000000131F"
    "539EDF6295930000000000000000000000000000000000000000000000000001"
    "02030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// The inputs of the golden file, and the starting point for most tests here. Its records take 10,
// 14 and 22 bytes after the 64-byte block, so the container starts at 110; offsets written as
// numbers below depend on that.
PkulxImage goldenImage() {
    PkulxImage img;
    img.base_addr = 0x08000000;
    img.timestamp = 1700000000;
    img.filename = "boot.bin";
    img.type = S::PKULX_TYPE_BOOTLOADER;
    img.obj = S::PKULX_OBJ_FORMAT_BIN;
    img.version_app = 0x01020304;
    img.chip = 3;
    img.family = 4;
    img.se_version = 5;
    for (uint8_t i = 0; i < 32; ++i) img.image.push_back(i);
    return img;
}

PkulxResult decode(const Bytes& file) {
    const ULXProgMessage m;
    return S::decoder(file, m);
}
// The result's views point into the file: keep the file alive while they are used.
PkulxResult decode(Bytes&& file) = delete;
// Decodes a file built on the spot, kept alive until the test program ends.
PkulxResult decodeKept(Bytes file) {
    // Adding to the end of a deque does not move the elements already in it, so views from earlier
    // results remain usable.
    static std::deque<Bytes> kept;
    kept.push_back(std::move(file));
    return decode(kept.back());
}

// The expected bytes do not come from this packer, so a mistake shared by packer and decoder
// cannot cancel out. The other tests rely on the packer being right.
TEST(PkulxPacker, MatchesGoldenFile) { EXPECT_EQ(pkulxPack(goldenImage()), fromHex(kGoldenFile)); }

TEST(PkulxDecoder, GoldenFile) {
    const Bytes file = fromHex(kGoldenFile);
    const PkulxResult r = decode(file);
    ASSERT_EQ(r.error, S::ERROR_OK) << r.error_str;
    EXPECT_EQ(r.error_str, "");
    const PkulxDict& d = r.pkulx_dict;
    EXPECT_EQ(d.base_addr, 0x08000000u);
    EXPECT_EQ(d.size, 32u);
    EXPECT_EQ(d.timestamp, 1700000000u);
    EXPECT_EQ(d.filename, "boot.bin");
    EXPECT_EQ(d.type, 0);
    EXPECT_EQ(d.type_name, "BOOT");
    EXPECT_EQ(d.obj, 1);
    EXPECT_EQ(d.obj_name, "BIN");
    EXPECT_EQ(d.version_app, 0x01020304u);
    EXPECT_EQ(d.se_version, 5u);
    EXPECT_EQ(d.chip, 3);
    EXPECT_EQ(d.family, 4);
    EXPECT_EQ(d.chip_name, "EFR32ZG23A020F512GM40");
    EXPECT_EQ(d.family_name, "EFR32ZG23");
    Bytes image;
    for (uint8_t i = 0; i < 32; ++i) image.push_back(i);
    EXPECT_EQ(d.bin_data.bytes(), image);
    const PkulxExt& e = r.pkulx_ext;
    EXPECT_EQ(e.filename_full_original, "boot.bin");
    EXPECT_EQ(e.filemd5_full_original, pkulxMd5(image.data(), image.size()));
    // The value is stored with its lowest byte first, as 8A 7E 26 91 in the golden file.
    EXPECT_EQ(e.fw_crc32, 0x91267E8Au);
    // A record that is absent leaves its field without a value, so it can be told from a record
    // holding zero.
    EXPECT_EQ(e.aes_key_crcr32, std::nullopt);
    EXPECT_EQ(e.lz4_struct, std::nullopt);
    // The inner container is a window into the file, not a copy.
    ASSERT_EQ(r.pkulx_data.size(), 144u);
    EXPECT_EQ(r.pkulx_data.data(), file.data() + 110);
    // The image follows the 80-byte header and the 32-byte segment, and 112 + 32 gives the 144
    // bytes of the container.
    EXPECT_EQ(d.bin_data.data(), file.data() + 110 + 112);
}

TEST(PkulxDecoder, EveryTruncationFailsCleanly) {
    const Bytes file = fromHex(kGoldenFile);
    // Each length from 0 to one byte short of the whole file is tried, which cuts through the
    // magic, the signature block, the records, the header and the image in turn.
    for (size_t n = 0; n < file.size(); ++n) {
        const Bytes part(file.begin(), file.begin() + n);
        const PkulxResult r = decode(part);
        EXPECT_EQ(r.error, S::ERROR_INVALID) << n;
        EXPECT_FALSE(r.error_str.empty());
    }
    const ULXProgMessage m;
    // A null pointer with length 0 must be answered as too small, without being read.
    EXPECT_EQ(S::decoder(nullptr, 0, m).error_str, kSmall);
}

TEST(PkulxDecoder, PlainFiles) {
    PkulxImage img = goldenImage();
    img.extended = false;
    // A 16-byte image gives 112 + 16 = 128 bytes, the smallest container that decodes here; one of
    // 127 bytes is refused in the table of damages.
    img.image.resize(16);
    const Bytes plain = pkulxPack(img);
    ASSERT_EQ(plain.size(), 128u);
    PkulxResult r = decode(plain);
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_TRUE(r.pkulx_ext.empty());
    // Without a signature block the container is the whole file, so the window starts at its first
    // byte.
    EXPECT_EQ(r.pkulx_data.data(), plain.data());
    EXPECT_EQ(r.pkulx_data.size(), 128u);
    EXPECT_EQ(r.pkulx_dict.bin_data.bytes(), Bytes(plain.end() - 16, plain.end()));

    // 63 bytes of any content, the magic included, are a plain file and too small.
    Bytes small(63, 0);
    EXPECT_EQ(decode(small).error_str, kSmall);
    std::copy(S::PKULX_SIGNATURE_START.begin(), S::PKULX_SIGNATURE_START.end(), small.begin());
    EXPECT_EQ(decode(small).error_str, kSmall);

    // A plain container whose bytes 4 to 13 equal the magic's: it differs in the first four
    // bytes (the header CRC), so it is plain and decodes.
    Bytes look_alike = plain;
    std::copy(S::PKULX_SIGNATURE_START.begin() + 4, S::PKULX_SIGNATURE_START.end(),
              look_alike.begin() + 4);
    pkulxFixCrcs(look_alike);
    r = decode(look_alike);
    // The copied bytes also fill the size field at offset 8 with 0x0CC522D5, far more than the
    // file holds. It still decodes, because the decoder does not hold that field against the real
    // length; pkulxVerify does.
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_EQ(r.pkulx_dict.base_addr, 0xCA86786Cu);
    EXPECT_EQ(r.pkulx_data.size(), look_alike.size());
}

// The header CRC and the segment CRC together leave no byte out, their own fields included. The
// test changes one bit at a time, which a CRC always detects.
TEST(PkulxDecoder, EveryByteOfAnUnencryptedContainerIsCovered) {
    PkulxImage img = goldenImage();
    img.extended = false;
    const Bytes plain = pkulxPack(img);
    ASSERT_TRUE(decode(plain).ok());
    for (size_t i = 0; i < plain.size(); ++i) {
        Bytes file = plain;
        file[i] ^= 0x01;
        EXPECT_EQ(decode(file).error_str, kCrc) << i;
    }
    // In a signed file the MD5 catches every changed byte from its own field on.
    const Bytes extended = fromHex(kGoldenFile);
    // Bytes 0 to 13 are the magic, whose change makes the file a plain one and is tested
    // separately. The MD5 field takes bytes 14 to 29 and is itself covered, since a changed digest
    // no longer matches.
    for (size_t i = 14; i < extended.size(); ++i) {
        Bytes file = extended;
        file[i] ^= 0x80;
        EXPECT_EQ(decode(file).error_str, kCrc) << i;
    }
}

TEST(PkulxDecoder, ChangedMagicByteMakesAPlainFile) {
    const Bytes good = fromHex(kGoldenFile);
    for (size_t i = 0; i < 14; ++i) {
        Bytes file = good;
        file[i] ^= 0x01;
        // Taken whole as the inner container: its "header" does not check out.
        EXPECT_EQ(decode(file).error_str, kCrc) << i;
    }
}

// One damage per row, applied to a fresh extended file with the standard records.
struct Damage {
    const char* name;
    // A function and not a finished file, so each row starts from a fresh copy and is built only
    // when its turn comes.
    std::function<Bytes()> build;
    const char* error;  // nullptr: accepted
};

Bytes standardFile() { return pkulxPack(goldenImage()); }

// Signs again after the change, so the MD5 matches and the decoder gets as far as judging the
// field. The container's CRCs are not renewed, so changes belong in the signature block or the
// records.
Bytes withFields(std::function<void(Bytes&)> change) {
    Bytes f = standardFile();
    change(f);
    pkulxResign(f);
    return f;
}

// Puts arbitrary records in front of the golden container, followed by gap bytes that belong to no
// record.
Bytes signedWith(const std::vector<PkulxSection>& sections, size_t gap = 0) {
    return pkulxSign(pkulxInner(goldenImage()), sections, gap);
}

// The change is made before packing, so all checksums are right and only the meaning of the header
// values is tested.
Bytes withHeader(std::function<void(PkulxImage&)> change) {
    PkulxImage img = goldenImage();
    change(img);
    return pkulxPack(img);
}

// Numeric offsets in the rows: MD5 at 14, signature length at 30, record count at 32, container
// offset at 34, file length at 38, first record at 64 with its value length at 66. Rows expecting
// kData need a renewed MD5, since a stale one would end in kCrc first.
const std::vector<Damage>& damages() {
    static const std::vector<Damage> table = {
        {"md5 field",
         [] {
             Bytes f = standardFile();
             f[20] ^= 0x80;
             return f;
         },
         kCrc},
        {"signature length byte, md5 stale",
         [] {
             Bytes f = standardFile();
             f[30] ^= 1;
             return f;
         },
         kCrc},
        {"image byte, md5 stale",
         [] {
             Bytes f = standardFile();
             f.back() ^= 1;
             return f;
         },
         kCrc},
        {"record byte, md5 stale",
         [] {
             Bytes f = standardFile();
             // Byte 70 is the first value byte of the first record, after its six-byte head at 64.
             f[70] ^= 1;
             return f;
         },
         kCrc},
        {"file length + 1",
         [] { return withFields([](Bytes& f) { putLe(f, 38, f.size() + 1, 4); }); }, kData},
        {"file length - 1",
         [] { return withFields([](Bytes& f) { putLe(f, 38, f.size() - 1, 4); }); }, kData},
        {"container offset = file length",
         [] { return withFields([](Bytes& f) { putLe(f, 34, f.size(), 4); }); }, kData},
        {"container offset far out",
         [] { return withFields([](Bytes& f) { putLe(f, 34, 0xFFFFFFFF, 4); }); }, kData},
        {"container offset at the last byte",
         [] { return withFields([](Bytes& f) { putLe(f, 34, f.size() - 1, 4); }); }, kSmall},
        {"no records, signature length 64, container offset 64", [] { return signedWith({}); },
         nullptr},
        {"no records, signature length differs from container offset",
         [] { return withFields([](Bytes& f) { putLe(f, 32, 0, 2); }); }, kData},
        {"no records, gap after the signature block", [] { return signedWith({}, 16); }, kData},
        {"records, signature length + 6 beyond container offset",
         [] { return withFields([](Bytes& f) { putLe(f, 30, pkulxContainerOffset(f) - 5, 2); }); },
         kData},
        {"records, gap before the container",
         [] {
             // The record ends at 74 and the container starts at 83. Such a gap is accepted as
             // long as there are records; without any, the container must follow the signature
             // block directly.
             return signedWith({{3, Bytes(4, 7)}}, 9);
         },
         nullptr},
        {"last value ends one byte beyond the container offset",
         [] {
             // The golden file's last record (FILEMD5, 16 bytes) has its length at 64+10+14+2.
             return withFields([](Bytes& f) { putLe(f, 64 + 10 + 14 + 2, 17, 4); });
         },
         kData},
        {"value ends exactly at the container offset with a gap behind the records",
         [] {
             Bytes f = signedWith({{0, Bytes{'a'}}}, 3);
             // The record's head ends at 70 and the container starts at 74. A length of 4 reaches
             // exactly that border, which is allowed; one more byte would not be.
             putLe(f, 66, 4, 4);  // 'a' plus the three gap bytes
             pkulxResign(f);
             return f;
         },
         nullptr},
        {"one record more than there are: head beyond the container offset",
         [] { return withFields([](Bytes& f) { putLe(f, 32, 4, 2); }); }, kData},
        {"huge value length",
         [] { return withFields([](Bytes& f) { putLe(f, 66, 0xFFFFFFFF, 4); }); }, kData},
        {"unknown section type",
         [] {
             // Types the decoder does not know are passed over by their length, and a length of
             // zero is valid too.
             return signedWith({{9, Bytes(5, 1)}, {0xFFFF, {}}});
         },
         nullptr},
        {"header byte changed",
         [] {
             Bytes f = standardFile();
             // Offset 40 lies in the 80-byte header. With the MD5 renewed, only the header CRC is
             // left to notice the change.
             f[pkulxContainerOffset(f) + 40] ^= 1;
             pkulxResign(f);
             return f;
         },
         kCrc},
        {"header CRC changed",
         [] {
             Bytes f = standardFile();
             f[pkulxContainerOffset(f)] ^= 1;
             pkulxResign(f);
             return f;
         },
         kCrc},
        {"image byte changed, unencrypted",
         [] {
             Bytes f = standardFile();
             f.back() ^= 1;
             pkulxResign(f);
             return f;
         },
         kCrc},
        {"segment header CRC copy changed",
         [] {
             Bytes f = standardFile();
             // Bytes 84 to 87 are the segment's copy of the header CRC, which ties the segment and
             // the image to this one header.
             f[pkulxContainerOffset(f) + 84] ^= 1;
             pkulxResign(f);
             return f;
         },
         kCrc},
        {"segment CRC changed",
         [] {
             Bytes f = standardFile();
             // Bytes 80 to 83 hold the segment's own CRC.
             f[pkulxContainerOffset(f) + 80] ^= 1;
             pkulxResign(f);
             return f;
         },
         kCrc},
        {"old chip code 7",
         [] { return withHeader([](PkulxImage& i) { i.chip = 0, i.family = 7; }); }, nullptr},
        {"chip 0 family 8",
         [] { return withHeader([](PkulxImage& i) { i.chip = 0, i.family = 8; }); }, kChip},
        {"chip 255", [] { return withHeader([](PkulxImage& i) { i.chip = 255; }); }, kChip},
        {"family 255", [] { return withHeader([](PkulxImage& i) { i.family = 255; }); }, kChip},
        {"chip 5 family 9",
         [] { return withHeader([](PkulxImage& i) { i.chip = 5, i.family = 9; }); }, nullptr},
        {"type 9", [] { return withHeader([](PkulxImage& i) { i.type = 9; }); }, nullptr},
        {"obj 0", [] { return withHeader([](PkulxImage& i) { i.obj = 0; }); }, nullptr},
        {"container of 127 bytes",
         [] { return withHeader([](PkulxImage& i) { i.image.clear(); }); }, kSmall},
    };
    return table;
}

TEST(PkulxDecoder, DamagedFiles) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        const Bytes file = d.build();
        const PkulxResult r = decode(file);
        // Accepted rows are checked as strictly as refused ones: the error text must be empty as
        // well as the code being OK.
        if (d.error == nullptr) {
            EXPECT_EQ(r.error, S::ERROR_OK) << r.error_str;
            EXPECT_EQ(r.error_str, "");
        } else {
            EXPECT_EQ(r.error, S::ERROR_INVALID);
            EXPECT_EQ(r.error_str, d.error);
        }
    }
}

TEST(PkulxDecoder, NamesAfterConversion) {
    // The old code, chip 0 with family 7, is replaced during decoding: the result shows chip 3 of
    // family 4 and takes its names from there.
    PkulxResult r = decodeKept(withHeader([](PkulxImage& i) { i.chip = 0, i.family = 7; }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.pkulx_dict.chip, 3);
    EXPECT_EQ(r.pkulx_dict.family, 4);
    EXPECT_EQ(r.pkulx_dict.chip_name, "EFR32ZG23A020F512GM40");
    // A pair that is in no table is accepted and named UNKNOWN, unlike the value 255 or chip 0 of
    // family 8, which make the decoder refuse the file.
    r = decodeKept(withHeader([](PkulxImage& i) { i.chip = 5, i.family = 9; }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.pkulx_dict.chip_name, "UNKNOWN");
    EXPECT_EQ(r.pkulx_dict.family_name, "UNKNOWN");
    // The two names are looked up independently: the family is known although it has no chip 13.
    r = decodeKept(withHeader([](PkulxImage& i) { i.chip = 13, i.family = 1; }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.pkulx_dict.family_name, "EFR32MG21");
    EXPECT_EQ(r.pkulx_dict.chip_name, "UNKNOWN");
    r = decodeKept(withHeader([](PkulxImage& i) { i.type = 9, i.obj = 0; }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.pkulx_dict.type_name, "UNKNOWN");
    EXPECT_EQ(r.pkulx_dict.obj_name, "N/A");
}

TEST(PkulxDecoder, SectionRecords) {
    // A later record replaces an earlier one; unknown types are passed over; short values
    // read as zero filled.
    const Bytes file = signedWith({
        {0, Bytes{'f', 'i', 'r', 's', 't'}},
        {9, Bytes(7, 0xEE)},
        {0, Bytes{'s', 'e', 'c', 0x00, 'o', 0xC3, 0xA9, 'n', 'd'}},
        {3, Bytes{0x34, 0x12}},
        {2, Bytes{1, 2, 3, 4, 5, 6}},
        {4, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {1, Bytes{0xAA, 0xBB}},
    });
    const PkulxResult r = decode(file);
    ASSERT_TRUE(r.ok()) << r.error_str;
    const PkulxExt& e = r.pkulx_ext;
    // The second FILENAME record wins, and its zero byte and the two bytes above ASCII are dropped
    // from the text.
    EXPECT_EQ(e.filename_full_original, "second");
    EXPECT_EQ(e.fw_crc32, 0x1234u);
    // The record has six bytes, but only the first four are read, lowest first; the other two are
    // ignored.
    EXPECT_EQ(e.aes_key_crcr32, 0x04030201u);
    ASSERT_TRUE(e.lz4_struct.has_value());
    EXPECT_EQ(e.lz4_struct->compressed_len, 1u);
    EXPECT_EQ(e.lz4_struct->uncompressed_len, 2u);
    EXPECT_EQ(e.lz4_struct->compressed_crc32, 3u);
    // The value stops after nine bytes. The third number is read from the single byte 3 as 3, and
    // the fourth, which has no bytes at all, becomes 0.
    EXPECT_EQ(e.lz4_struct->uncompressed_crc32, 0u);
    // The digest is kept at the length its record has and is not filled up to 16 bytes.
    EXPECT_EQ(e.filemd5_full_original, (Bytes{0xAA, 0xBB}));
}

TEST(PkulxDecoder, RecordWalkStartsAtTheSignatureLength) {
    // Signature length 70: six bytes of junk after the block, then the records.
    Bytes f = signedWith({{0, Bytes{'j', 'u', 'n', 'k', '!', '!'}}, {0, Bytes{'o', 'k'}}});
    // 64 + 12 = 76 is the first byte after the first record, which has a six-byte head and six
    // bytes of text. The walk therefore has to begin at the second record.
    putLe(f, 30, 64 + 12, 2);
    // One record is left from the new start. With the old count of 2 the walk would run into the
    // container.
    putLe(f, 32, 1, 2);
    pkulxResign(f);
    const PkulxResult r = decode(f);
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_EQ(r.pkulx_ext.filename_full_original, "ok");
}

TEST(PkulxDecoder, Names) {
    PkulxImage img = goldenImage();
    img.filename = "a_source_name_of_forty_characters_.bin_x";  // 40 characters
    ASSERT_EQ(img.filename.size(), 40u);
    PkulxResult r = decodeKept(pkulxPack(img));
    ASSERT_TRUE(r.ok());
    // The header's name field has 32 bytes and keeps 31 characters and a closing zero, while the
    // FILENAME record holds the name in full.
    EXPECT_EQ(r.pkulx_dict.filename, img.filename.substr(0, 31));
    EXPECT_EQ(r.pkulx_ext.filename_full_original, img.filename);

    // 31 characters are the longest name that the header keeps whole; the zero stands in the last
    // byte of the field.
    img.filename = std::string(31, 'n');
    Bytes f = pkulxPack(img);
    const size_t off = pkulxContainerOffset(f);
    EXPECT_EQ(f[off + 20 + 30], 'n');
    EXPECT_EQ(f[off + 20 + 31], 0);
    r = decode(f);
    EXPECT_EQ(r.pkulx_dict.filename, img.filename);

    img.filename = "caf\xC3\xA9.bin";
    r = decodeKept(pkulxPack(img));
    // The two bytes of the accented letter are both removed, from the header name and from the
    // record alike.
    EXPECT_EQ(r.pkulx_dict.filename, "caf.bin");
    EXPECT_EQ(r.pkulx_ext.filename_full_original, "caf.bin");

    // NUL characters inside the name field are removed wherever they stand.
    f = pkulxPack(goldenImage());
    f[pkulxContainerOffset(f) + 20 + 2] = 0;
    // The CRCs must be renewed before the signature, because the MD5 is taken over them; the other
    // way round it would be stale at once.
    pkulxFixCrcs(f, pkulxContainerOffset(f));
    pkulxResign(f);
    r = decode(f);
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_EQ(r.pkulx_dict.filename, "bot.bin");
}

TEST(PkulxDecoder, ImageFieldPadding) {
    PkulxImage img = goldenImage();
    // 48 is a multiple of 16, so nothing is added and the size stays as it is.
    img.image.resize(48);
    PkulxResult r = decodeKept(pkulxPack(img));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.pkulx_dict.size, 48u);
    EXPECT_EQ(r.pkulx_dict.bin_data.size(), 48u);
    // One byte more starts a new block: 49 becomes 64, with 0x5A at index 48 and zeros in the 15
    // bytes after it.
    img.image.resize(49, 0x5A);
    const Bytes f = pkulxPack(img);
    r = decode(f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.pkulx_dict.size, 64u);
    EXPECT_EQ(r.pkulx_dict.bin_data[48], 0x5A);
    EXPECT_EQ(r.pkulx_dict.bin_data[49], 0);
    // FW_CRC32 covers the field as stored, zero fill included, so it is taken over 64 bytes and
    // not over 49.
    EXPECT_EQ(r.pkulx_ext.fw_crc32, pkulxCrc32(r.pkulx_dict.bin_data.bytes()));
}

TEST(PkulxDecoder, EncryptedContainers) {
    PkulxImage img = goldenImage();
    img.type = S::PKULX_TYPE_APP;
    img.aes_key = std::array<uint8_t, 32>{};
    for (size_t i = 0; i < 32; ++i) (*img.aes_key)[i] = static_cast<uint8_t>(0xA0 + i);
    // The counter's low word wraps inside the container.
    img.aes_iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF, 0xFF, 0xFF, 0xFE};
    img.obj = S::PKULX_OBJ_FORMAT_BIN;
    const Bytes file = pkulxPack(img);
    PkulxResult r = decode(file);
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_EQ(r.pkulx_dict.obj_name, "BIN|AES");
    // The AES record identifies the key by a CRC-32 over 48 bytes, the key followed by the IV, so
    // another IV counts as another key.
    Bytes key_iv(img.aes_key->begin(), img.aes_key->end());
    key_iv.insert(key_iv.end(), img.aes_iv.begin(), img.aes_iv.end());
    EXPECT_EQ(r.pkulx_ext.aes_key_crcr32, pkulxCrc32(key_iv));
    EXPECT_NE(r.pkulx_dict.bin_data.bytes(), img.image);  // stays as stored

    // Decrypting gives back the segment and the image in clear.
    const Bytes stored(r.pkulx_data.begin() + 80, r.pkulx_data.end());
    // In counter mode encryption and decryption are the same operation. It starts at offset 80
    // because the header stays in clear.
    const Bytes clear = pkulxAesCtr(stored, *img.aes_key, img.aes_iv);
    EXPECT_EQ(Bytes(clear.begin() + 32, clear.end()), img.image);
    // The second word of the decrypted segment equals the first word of the container, its header
    // CRC. A key can be proved by this without any record.
    EXPECT_EQ(ulx_costruct_int(clear.data() + 4, 4, 4),
              ulx_costruct_int(r.pkulx_data.data(), 4, 4));

    // A damaged image field passes: the segment is ciphertext and stays unexamined.
    Bytes damaged = file;
    damaged.back() ^= 0xFF;
    // The container ends with a 32-byte image, so 40 bytes before the end lies in the 32-byte
    // segment. Segment and image are both changed here.
    damaged[damaged.size() - 40] ^= 0x01;
    pkulxResign(damaged);
    EXPECT_TRUE(decode(damaged).ok());
    // A damaged header does not.
    damaged = file;
    // The header is not encrypted, so its CRC is still checked and a change of the size field at
    // offset 8 is noticed.
    damaged[pkulxContainerOffset(damaged) + 8] ^= 0x01;
    pkulxResign(damaged);
    EXPECT_EQ(decode(damaged).error_str, kCrc);

    // obj 7 (flags set by the caller, bytes stored as given).
    img.aes_key.reset();
    // The image is neither encrypted nor compressed, yet the file decodes: the decoder reports the
    // flags and does not try to decrypt or unpack.
    img.obj = 7;
    r = decodeKept(pkulxPack(img));
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_EQ(r.pkulx_dict.obj_name, "BIN|AES|LZ4");
}

TEST(PkulxDecoder, CompressedContainer) {
    PkulxImage img = goldenImage();
    img.type = S::PKULX_TYPE_APP;
    const Bytes source(100, 0x42);
    const auto field = pkulxLz4ImageField(source, nullptr);
    ASSERT_TRUE(field.has_value());
    img.image = *field;
    img.obj = S::PKULX_OBJ_FORMAT_BIN | S::PKULX_OBJ_FORMAT_LZ4;
    // The four numbers are the compressed length, the unpacked length, the CRC of the stream and
    // the CRC of the source. The 13-byte prefix is left out of the first and the third, although
    // it is part of the stored field.
    img.lz4_section = std::array<uint32_t, 4>{static_cast<uint32_t>(field->size() - 13), 100,
                                              pkulxCrc32(field->data() + 13, field->size() - 13),
                                              pkulxCrc32(source)};
    const PkulxResult r = decodeKept(pkulxPack(img));
    ASSERT_TRUE(r.ok()) << r.error_str;
    EXPECT_EQ(r.pkulx_dict.obj_name, "BIN|LZ4");
    ASSERT_TRUE(r.pkulx_ext.lz4_struct.has_value());
    EXPECT_EQ(r.pkulx_ext.lz4_struct->uncompressed_len, 100u);
    EXPECT_EQ(r.pkulx_ext.lz4_struct->uncompressed_crc32, pkulxCrc32(source));
    // The prefix counts into the image size and the FW_CRC32 value.
    EXPECT_EQ(r.pkulx_dict.size, (field->size() + 15) / 16 * 16);
    EXPECT_EQ(r.pkulx_ext.fw_crc32, pkulxCrc32(r.pkulx_dict.bin_data.bytes()));
    // 9000 bytes that do not repeat make one sequence longer than 8192 bytes.
    EXPECT_FALSE(pkulxLz4ImageField(noiseBytes(9000), nullptr).has_value());
}

// Good and damaged files take turns, so an error remembered from one call, or a result carried
// over to the next, would show in the second round.
TEST(PkulxDecoder, RepeatedCallsAreIndependent) {
    const Bytes good = standardFile();
    Bytes bad = good;
    bad.back() ^= 1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(decode(good).ok());
        EXPECT_EQ(decode(bad).error_str, kCrc);
    }
}

}  // namespace
}  // namespace ulx
