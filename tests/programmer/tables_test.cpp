// Walks the container tables and the decoder texts against their published figures.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "programmer/message.h"
#include "programmer/sign.h"

namespace ulx {
namespace {

using S = ULXProgSign;

// The table is indexed by the type code itself, so entries must stay in code order without gaps. A
// code past the end gives the text UNKNOWN, not a missing value.
TEST(ImageTypes, NamesInCodeOrderAndUnknown) {
    const char* const names[] = {"BOOT",      "PROGBOARD", "BOOT RAM",  "APP",     "KEY",
                                 "EXTENSION", "SE",        "BOOT PROG", "TUNE RAM"};
    ASSERT_EQ(S::typeTable().size(), 9u);
    for (uint8_t code = 0; code < 9; ++code) {
        EXPECT_EQ(S::typeTable()[code].first, code);
        EXPECT_EQ(S::typeName(code), names[code]);
    }
    EXPECT_EQ(S::PKULX_TYPE_APP, 3);
    EXPECT_EQ(S::PKULX_TYPE_TUNE_RAM, 8);
    EXPECT_EQ(S::typeName(9), "UNKNOWN");
    EXPECT_EQ(S::typeName(255), "UNKNOWN");
}

// Two spellings of the same flags: the parsed form puts a space before each name and is empty
// without flags, while the joined form uses a bar and says N/A.
TEST(FormatFlags, ParseAndJoin) {
    struct Case {
        uint8_t obj;
        const char* parsed;
        const char* joined;
    };
    const Case cases[] = {
        {0, "", "N/A"},
        {1, " BIN", "BIN"},
        {2, " AES", "AES"},
        {3, " BIN AES", "BIN|AES"},
        {4, " LZ4", "LZ4"},
        {7, " BIN AES LZ4", "BIN|AES|LZ4"},
        {8, "", "N/A"},
        {0xFA, " AES", "AES"},
        {0xFF, " BIN AES LZ4", "BIN|AES|LZ4"},
    };
    // Only the low three bits count: 0xFA ends in binary 010 and gives AES alone, and 8 has none
    // of the three set.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.obj));
        EXPECT_EQ(S::obj_parse_int_to_str(c.obj), c.parsed);
        EXPECT_EQ(S::objName(c.obj), c.joined);
    }
}

TEST(ChipFamilies, CountsNamesAndColumns) {
    // The expected columns of one family. The first and last part numbers also fix the ends of its
    // chip code range.
    struct Row {
        uint8_t code;
        const char* name;
        // Null where the family has no such name, which is the case for ZGM13 only.
        const char* name_se;
        bool dsk;
        uint32_t user_data;
        size_t chips;
        const char* first;
        const char* last;
    };
    const Row rows[] = {
        {0, "ZGM13", nullptr, true, 60, 2, "ZGM130S037HGN", "ZGM130S037HGN1"},
        {1, "EFR32MG21", "SERIES2 C1", false, 124, 12, "EFR32MG21A010F1024IM32",
         "EFR32MG21B020F768IM32"},
        {2, "ZGM23", "SERIES2 C3", true, 60, 4, "ZGM230SA27HGN", "ZGM230SB27HNN"},
        {3, "MGM21", "SERIES2 C1", false, 124, 11, "MGM210L022JIF", "MGM211LA02JNF"},
        {4, "EFR32ZG23", "SERIES2 C3", true, 60, 10, "EFR32ZG23A010F512GM40",
         "EFR32ZG23B021F512IM40"},
        {5, "EFR32MG24", "SERIES2 C4", false, 124, 41, "EFR32MG24A010F1024IM40",
         "EFR32MG24B610F1536IM40"},
    };
    ASSERT_EQ(S::families().size(), 6u);
    uint32_t max_user_data = 0;
    std::set<std::string> all;
    size_t total = 0;
    for (size_t i = 0; i < 6; ++i) {
        const Row& r = rows[i];
        const ULXChipFamily& f = S::families()[i];
        SCOPED_TRACE(r.name);
        // A family's code equals its place in the table, so a new family has to go at the end.
        EXPECT_EQ(f.code, r.code);
        EXPECT_STREQ(f.name, r.name);
        if (r.name_se == nullptr) {
            EXPECT_EQ(f.name_se, nullptr);
        } else {
            EXPECT_STREQ(f.name_se, r.name_se);
        }
        EXPECT_EQ(f.dsk, r.dsk);
        EXPECT_EQ(f.user_data_max_flash_less_crc, r.user_data);
        ASSERT_EQ(f.chip_count, r.chips);
        EXPECT_EQ(S::familyName(r.code), r.name);
        // Chip codes count from 1 within their family, so the last chip's code equals the chip
        // count. Code 0 and the code after the last give nullopt.
        EXPECT_EQ(S::chipName(r.code, 1), r.first);
        EXPECT_EQ(S::chipName(r.code, static_cast<uint8_t>(r.chips)), r.last);
        EXPECT_EQ(S::chipName(r.code, static_cast<uint8_t>(r.chips + 1)), std::nullopt);
        EXPECT_EQ(S::chipName(r.code, 0), std::nullopt);
        // Searching backwards from position 0 can only match at the start of the string, so this
        // tests a prefix: the first five characters of the family name, such as ZGM13 for
        // ZGM130S037HGN.
        for (size_t c = 0; c < f.chip_count; ++c) {
            // Every chip is a part number of its own family.
            EXPECT_EQ(std::string(f.chips[c]).rfind(std::string(r.name).substr(0, 5), 0), 0u)
                << f.chips[c];
            all.insert(f.chips[c]);
        }
        total += f.chip_count;
        max_user_data = std::max(max_user_data, f.user_data_max_flash_less_crc);
    }
    // The rows add up to 2 + 12 + 4 + 11 + 10 + 41 = 80. The set drops repeated names, so equal
    // counts prove the names unique across all families.
    EXPECT_EQ(total, 80u);
    EXPECT_EQ(all.size(), total);  // no part number twice
    // The shared constant must be the largest value of any family, 124, and not the 60 that some
    // of them have.
    EXPECT_EQ(max_user_data, S::USER_DATA_MAX_FLASH_LESS_CRC);
    EXPECT_EQ(max_user_data, 124u);
}

// Ties the named constants to the numeric codes and probes the edges: family 1 ends at chip 12 and
// the last family is 5.
TEST(ChipFamilies, Examples) {
    EXPECT_EQ(S::chipName(4, 6), "EFR32ZG23B010F512IM48");
    EXPECT_EQ(S::chipName(5, 41), "EFR32MG24B610F1536IM40");
    EXPECT_EQ(S::CHIP_EFR32ZG23B010F512IM48, 6);
    EXPECT_EQ(S::CHIP_EFR32MG24B610F1536IM40, 41);
    EXPECT_EQ(S::CHIP_MGM210PA32JIA, 8);
    EXPECT_EQ(S::familyName(1), "EFR32MG21");
    EXPECT_EQ(S::chipName(1, 13), std::nullopt);
    EXPECT_EQ(S::familyName(6), std::nullopt);
    EXPECT_EQ(S::familyName(S::FAMILY_UNKNOWN), std::nullopt);
    // An unknown family gives nullopt whatever the chip code, and the family lookup itself gives a
    // null pointer, which callers must check before use.
    EXPECT_EQ(S::chipName(9, 5), std::nullopt);
    EXPECT_EQ(S::family(9), nullptr);
    ASSERT_NE(S::family(S::FAMILY_EFR32MG24), nullptr);
    EXPECT_EQ(S::family(S::FAMILY_EFR32MG24)->chip_count, 41u);
}

// A chip byte of 0 means that the family byte holds an old chip code, which is turned into a new
// pair: old code 7 becomes chip 3 of family 4. Old codes above 7 give 255 for both. With any other
// chip byte the pair comes back as it was, even if no such chip exists.
TEST(OldChipCodes, Conversion) {
    struct Case {
        uint8_t chip, family, out_chip, out_family;
    };
    const Case cases[] = {
        // Old codes 0..7 in the family byte.
        {0, 0, 2, 0},
        {0, 1, 4, 1},
        {0, 2, 3, 2},
        {0, 3, 8, 3},
        {0, 4, 1, 2},
        {0, 5, 6, 4},
        {0, 6, 9, 4},
        {0, 7, 3, 4},
        // Not an old code.
        {0, 8, 255, 255},
        {0, 255, 255, 255},
        // New-style headers come back unchanged, whatever their values.
        {5, 9, 5, 9},
        {255, 1, 255, 1},
        {1, 255, 1, 255},
        {3, 4, 3, 4},
    };
    for (const auto& c : cases) {
        // The casts make the trace print numbers; byte-sized values would come out as characters.
        SCOPED_TRACE(::testing::Message() << int(c.chip) << "/" << int(c.family));
        const auto [chip, family] = S::old_chip_family(c.chip, c.family);
        EXPECT_EQ(chip, c.out_chip);
        EXPECT_EQ(family, c.out_family);
    }
    const auto [chip, family] = S::old_chip_family(0, 7);
    // The argument order differs: the conversion takes and returns the chip first, but the name
    // lookup wants the family first.
    EXPECT_EQ(S::chipName(family, chip), "EFR32ZG23A020F512GM40");
    // Indexed by the old code, so the order of the names matters.
    const char* const old_names[] = {"ZGM130S037HGN1",        "EFR32MG21A020F1024IM32",
                                     "ZGM230SB27HGN",         "MGM210PA32JIA",
                                     "ZGM230SA27HGN",         "EFR32ZG23B010F512IM48",
                                     "EFR32ZG23B020F512IM48", "EFR32ZG23A020F512GM40"};
    for (uint8_t old = 0; old < 8; ++old) {
        const auto [c, f] = S::old_chip_family(0, old);
        EXPECT_EQ(S::chipName(f, c), old_names[old]);
    }
}

// Pins the exact wording, because the decoder tests compare error texts against the same
// sentences. EXPECT_STREQ compares the characters and not the pointers.
TEST(DecoderTexts, FourEntries) {
    const ULXProgMessage m;
    EXPECT_STREQ(m.lang.STRING_ERROR_DECODE_SMALL, "The data to decode is too small.");
    EXPECT_STREQ(m.lang.STRING_ERROR_DECODE_CRC,
                 "The checksum of the decoded data does not match.");
    EXPECT_STREQ(m.lang.STRING_ERROR_DECODE_DATA,
                 "The decoded data is not valid even though the checksum matches.");
    EXPECT_STREQ(m.lang.STRING_ERROR_CHIP_DECODE_INT,
                 "It was not possible to recognize the chip in the format.");
    const ULXProgMessage again;  // a second printer in the same run changes nothing
    EXPECT_STREQ(again.lang.STRING_ERROR_DECODE_SMALL, m.lang.STRING_ERROR_DECODE_SMALL);
}

}  // namespace
}  // namespace ulx
