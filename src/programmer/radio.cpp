/*
 * Holds the radio tables and the lookups over them. Each table is a function-local static, built
 * on the first call and then handed out by reference, so it exists whenever another initializer
 * asks for it. The public getters pair one table with one of three shared helpers: names lists it,
 * code goes from name to number, name goes back. The numbering belongs to the table, so a number
 * must be read back through the same family of getters that produced it.
 */
#include "programmer/radio.h"

namespace ulx {

using R = ULXProgRadio;

// The 2.4 GHz choices take their numbers from the class constants, unlike the sub-GHz tables
// below, which spell them out.
const R::Table& R::FREQ_TECH_2_4_GIG_RADIOTEST_DICT() {
    static const Table table = {
        {FREQ_TECH_2_4_GIG_ZIGBEE_NAME, FREQ_TECH_2_4_GIG_ZIGBEE},
        {FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_COEX_NAME, FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_COEX},
        {FREQ_TECH_2_4_GIG_2P4GHZ_COEX_NAME, FREQ_TECH_2_4_GIG_2P4GHZ_COEX},
        {FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_NAME, FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV},
        {FREQ_TECH_2_4_GIG_2P4GHZ_NAME, FREQ_TECH_2_4_GIG_2P4GHZ},
        {FREQ_TECH_2_4_GIG_BLE_CODED_500KBPS_NAME, FREQ_TECH_2_4_GIG_BLE_CODED_500KBPS},
        {FREQ_TECH_2_4_GIG_BLE_CODED_125KBPS_NAME, FREQ_TECH_2_4_GIG_BLE_CODED_125KBPS},
        {FREQ_TECH_2_4_GIG_BLE_2MBPS_NAME, FREQ_TECH_2_4_GIG_BLE_2MBPS},
        {FREQ_TECH_2_4_GIG_BLE_1MBPS_NAME, FREQ_TECH_2_4_GIG_BLE_1MBPS},
    };
    return table;
}

// The codes are not list positions: 4 is absent and the values jump from 12 to 32. Adding a region
// therefore means giving its code explicitly.
const R::Table& R::FREQ_TECH_SUB_GIG_RADIOTEST_DICT() {
    static const Table table = {
        {FREQ_TECH_SUB_GIG_EU_NAME, 0},       {FREQ_TECH_SUB_GIG_US_NAME, 1},
        {FREQ_TECH_SUB_GIG_ANZ_NAME, 2},      {FREQ_TECH_SUB_GIG_HK_NAME, 3},
        {FREQ_TECH_SUB_GIG_IN_NAME, 5},       {FREQ_TECH_SUB_GIG_IL_NAME, 6},
        {FREQ_TECH_SUB_GIG_RU_NAME, 7},       {FREQ_TECH_SUB_GIG_CN_NAME, 8},
        {FREQ_TECH_SUB_GIG_US_LR_A_NAME, 9},  {FREQ_TECH_SUB_GIG_US_LR_B_NAME, 10},
        {FREQ_TECH_SUB_GIG_EU_LR_A_NAME, 11}, {FREQ_TECH_SUB_GIG_EU_LR_B_NAME, 12},
        {FREQ_TECH_SUB_GIG_JP_NAME, 32},      {FREQ_TECH_SUB_GIG_KR_NAME, 33},
    };
    return table;
}

// A numbering of its own for the same region names: US is 3 here but 1 in the radiotest table,
// where 3 means HK. The two LR_B names have no entry, so looking them up gives an empty result.
const R::Table& R::FREQ_TECH_SUB_GIG_TARNWELL_ZWAVE_DICT() {
    static const Table table = {
        {FREQ_TECH_SUB_GIG_EU_NAME, 0},       {FREQ_TECH_SUB_GIG_US_NAME, 3},
        {FREQ_TECH_SUB_GIG_ANZ_NAME, 4},      {FREQ_TECH_SUB_GIG_HK_NAME, 5},
        {FREQ_TECH_SUB_GIG_IN_NAME, 2},       {FREQ_TECH_SUB_GIG_IL_NAME, 9},
        {FREQ_TECH_SUB_GIG_RU_NAME, 1},       {FREQ_TECH_SUB_GIG_CN_NAME, 6},
        {FREQ_TECH_SUB_GIG_US_LR_A_NAME, 11}, {FREQ_TECH_SUB_GIG_EU_LR_A_NAME, 12},
        {FREQ_TECH_SUB_GIG_JP_NAME, 7},       {FREQ_TECH_SUB_GIG_KR_NAME, 8},
    };
    return table;
}

// Agrees with the radiotest codes for each name it holds but leaves out both LR_B entries. Codes
// 10 and 12 therefore have a name there and none here.
const R::Table& R::FREQ_TECH_SUB_GIG_VONU_DICT() {
    static const Table table = {
        {FREQ_TECH_SUB_GIG_EU_NAME, 0},      {FREQ_TECH_SUB_GIG_US_NAME, 1},
        {FREQ_TECH_SUB_GIG_ANZ_NAME, 2},     {FREQ_TECH_SUB_GIG_HK_NAME, 3},
        {FREQ_TECH_SUB_GIG_IN_NAME, 5},      {FREQ_TECH_SUB_GIG_IL_NAME, 6},
        {FREQ_TECH_SUB_GIG_RU_NAME, 7},      {FREQ_TECH_SUB_GIG_CN_NAME, 8},
        {FREQ_TECH_SUB_GIG_US_LR_A_NAME, 9}, {FREQ_TECH_SUB_GIG_EU_LR_A_NAME, 11},
        {FREQ_TECH_SUB_GIG_JP_NAME, 32},     {FREQ_TECH_SUB_GIG_KR_NAME, 33},
    };
    return table;
}

// The same names in the same order as the entries of FREQ_TECH_SUB_GIG; a region added to one
// belongs in the other too. JP and KR come before the LR names here, whereas the code tables write
// them last.
const std::vector<std::string>& R::FREQ_TECH_SUB_GIG_NAMES() {
    static const std::vector<std::string> names = {
        FREQ_TECH_SUB_GIG_EU_NAME,      FREQ_TECH_SUB_GIG_US_NAME,
        FREQ_TECH_SUB_GIG_ANZ_NAME,     FREQ_TECH_SUB_GIG_HK_NAME,
        FREQ_TECH_SUB_GIG_IN_NAME,      FREQ_TECH_SUB_GIG_IL_NAME,
        FREQ_TECH_SUB_GIG_RU_NAME,      FREQ_TECH_SUB_GIG_CN_NAME,
        FREQ_TECH_SUB_GIG_JP_NAME,      FREQ_TECH_SUB_GIG_KR_NAME,
        FREQ_TECH_SUB_GIG_US_LR_A_NAME, FREQ_TECH_SUB_GIG_US_LR_B_NAME,
        FREQ_TECH_SUB_GIG_EU_LR_A_NAME, FREQ_TECH_SUB_GIG_EU_LR_B_NAME,
    };
    return names;
}

// The LR entries repeat the three values of their plain region and add a fourth, and A and B
// differ only in that one. A change to the US or EU values has to be made in three entries to keep
// them in step.
const ULXRadioSubGigSettings& R::FREQ_TECH_SUB_GIG() {
    static const ULXRadioSubGigSettings table = {{
        {FREQ_TECH_SUB_GIG_EU_NAME, {{869850000, 868400000, 868420000}, 0}},
        {FREQ_TECH_SUB_GIG_US_NAME, {{916000000, 908400000, 908420000}, 0}},
        {FREQ_TECH_SUB_GIG_ANZ_NAME, {{919800000, 921400000, 921420000}, 0}},
        {FREQ_TECH_SUB_GIG_HK_NAME, {{919800000, 919800000, 919820000}, 0}},
        {FREQ_TECH_SUB_GIG_IN_NAME, {{865200000, 865200000, 865220000}, 0}},
        {FREQ_TECH_SUB_GIG_IL_NAME, {{916000000, 916000000, 916020000}, 0}},
        {FREQ_TECH_SUB_GIG_RU_NAME, {{869000000, 869000000, 869020000}, 0}},
        {FREQ_TECH_SUB_GIG_CN_NAME, {{868400000, 868400000, 868420000}, 0}},
        {FREQ_TECH_SUB_GIG_JP_NAME, {{922500000, 923900000, 926300000}, 0}},
        {FREQ_TECH_SUB_GIG_KR_NAME, {{920900000, 921700000, 923100000}, 0}},
        {FREQ_TECH_SUB_GIG_US_LR_A_NAME, {{916000000, 908400000, 908420000, 912000000}, 0}},
        {FREQ_TECH_SUB_GIG_US_LR_B_NAME, {{916000000, 908400000, 908420000, 920000000}, 0}},
        {FREQ_TECH_SUB_GIG_EU_LR_A_NAME, {{869850000, 868400000, 868420000, 864400000}, 0}},
        {FREQ_TECH_SUB_GIG_EU_LR_B_NAME, {{869850000, 868400000, 868420000, 866400000}, 0}},
    }};
    return table;
}

// Stores a pointer, not a copy. Calling the function here builds the settings table first, and as
// a static it stays valid as long as the program's normal code runs.
const std::map<std::string, const ULXRadioSubGigSettings*>& R::FREQ_TECH_DICT() {
    static const std::map<std::string, const ULXRadioSubGigSettings*> dict = {
        {FREQ_SUB_GIG_NAME, &FREQ_TECH_SUB_GIG()},
    };
    return dict;
}

// Follows the table's own iteration order, which is also the order a caller sees in the lists
// below.
std::vector<std::string> R::names(const Table& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const auto& entry : table) out.push_back(entry.first);
    return out;
}

// Exact, case-sensitive comparison. Since 0 is a real code (EU in the three sub-GHz code tables),
// callers must test whether the optional is set, not whether the number is non-zero.
std::optional<int> R::code(const Table& table, const std::string& name) {
    for (const auto& [n, c] : table) {
        if (n == name) return c;
    }
    return std::nullopt;
}

// The first entry with the code wins. Within each sub-GHz table the codes are distinct, so name
// and code convert back and forth without loss; a duplicate code would hide the later name.
std::optional<std::string> R::name(const Table& table, int code) {
    for (const auto& [n, c] : table) {
        if (c == code) return n;
    }
    return std::nullopt;
}

std::vector<std::string> R::getFreqListRadiotest2_4Gig() {
    return names(FREQ_TECH_2_4_GIG_RADIOTEST_DICT());
}
std::optional<int> R::getFreqRadiotest2_4Gig(const std::string& n) {
    return code(FREQ_TECH_2_4_GIG_RADIOTEST_DICT(), n);
}
std::optional<std::string> R::getFreqNameRadiotest2_4Gig(int c) {
    return name(FREQ_TECH_2_4_GIG_RADIOTEST_DICT(), c);
}

std::vector<std::string> R::getFreqListRadiotestSubGig() {
    return names(FREQ_TECH_SUB_GIG_RADIOTEST_DICT());
}
// Knows the LR_B names as well: they give 10 for US and 12 for EU.
std::optional<int> R::getFreqRadiotestSubGig(const std::string& n) {
    return code(FREQ_TECH_SUB_GIG_RADIOTEST_DICT(), n);
}
std::optional<std::string> R::getFreqNameRadiotestSubGig(int c) {
    return name(FREQ_TECH_SUB_GIG_RADIOTEST_DICT(), c);
}

std::vector<std::string> R::getFreqListTarnwellZwave() {
    return names(FREQ_TECH_SUB_GIG_TARNWELL_ZWAVE_DICT());
}
std::optional<int> R::getFreqTarnwellZwave(const std::string& n) {
    return code(FREQ_TECH_SUB_GIG_TARNWELL_ZWAVE_DICT(), n);
}
// Code 10 is unused in this table and gives an empty result, as do values above 12.
std::optional<std::string> R::getFreqNameTarnwellZwave(int c) {
    return name(FREQ_TECH_SUB_GIG_TARNWELL_ZWAVE_DICT(), c);
}

std::vector<std::string> R::getFreqListVonu() { return names(FREQ_TECH_SUB_GIG_VONU_DICT()); }
// Walks the same table as getFreqListVonu, so the value at a given position belongs to the name at
// that position in the other list.
std::vector<int> R::getFreqListVonuValues() {
    std::vector<int> out;
    for (const auto& entry : FREQ_TECH_SUB_GIG_VONU_DICT()) out.push_back(entry.second);
    return out;
}
std::optional<int> R::getFreqVonu(const std::string& n) {
    return code(FREQ_TECH_SUB_GIG_VONU_DICT(), n);
}
// Suits codes from getFreqVonu or getFreqListVonuValues; 32 gives the JP name, while 4 matches
// nothing and comes back empty.
std::optional<std::string> R::getFreqNameVonu(int c) {
    return name(FREQ_TECH_SUB_GIG_VONU_DICT(), c);
}

}  // namespace ulx
