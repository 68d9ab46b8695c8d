// Catalogue of radio bands and regions with the codes the board firmware understands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulx {

// Channel frequencies of one sub-GHz region.
struct ULXRadioRegionSettings {
    // Held in 32 bits, which reaches about 4.29 GHz, so a sub-GHz frequency in Hz such as
    // 900000000 fits with room to spare.
    std::vector<uint32_t> freq;  // Hz
    // Stays 0 for an entry built from its frequencies alone.
    int ofset_channel = 0;
};

// FREQ_TECH_SUB_GIG: a record with the single key `settings`, region name to settings, in
// region order.
struct ULXRadioSubGigSettings {
    // A vector of pairs keeps the order in which regions were entered, where a std::map would sort
    // them and put "ANZ" before "EU". It does not refuse a repeated name, so names must be kept
    // unique by hand.
    std::vector<std::pair<std::string, ULXRadioRegionSettings>> settings;
};

// Everything in this class is static, so it is used without an object. Each board or test group
// has its own table of names and codes, with lookups in both directions. A lookup answers with an
// empty optional when the entry is not found, so callers test the result before using it.
class ULXProgRadio {
  public:
    using Table = std::vector<std::pair<std::string, int>>;

    static constexpr const char* FREQ_SUB_GIG_NAME = "Sub-GHz";
    static constexpr const char* FREQ_2_4_GIG_NAME = "2.4GHz";

    // These are plain C strings: == between two of them compares addresses, so turn one into a
    // std::string before comparing text.
    static constexpr const char* FREQ_TECH_2_4_GIG_ZIGBEE_NAME = "ZIGBEE";
    static constexpr const char* FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_COEX_NAME = "2P4GHZ_ANTDIV_COEX";
    static constexpr const char* FREQ_TECH_2_4_GIG_2P4GHZ_COEX_NAME = "2P4GHZ_COEX";
    static constexpr const char* FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_NAME = "2P4GHZ_ANTDIV";
    static constexpr const char* FREQ_TECH_2_4_GIG_2P4GHZ_NAME = "2P4GHZ";
    static constexpr const char* FREQ_TECH_2_4_GIG_BLE_CODED_500KBPS_NAME = "BLE_CODED_500KBPS";
    static constexpr const char* FREQ_TECH_2_4_GIG_BLE_CODED_125KBPS_NAME = "BLE_CODED_125KBPS";
    static constexpr const char* FREQ_TECH_2_4_GIG_BLE_2MBPS_NAME = "BLE_2MBPS";
    static constexpr const char* FREQ_TECH_2_4_GIG_BLE_1MBPS_NAME = "BLE_1MBPS";

    // The codes run without a gap from 245 to 253 in the order of the names above, from ZIGBEE to
    // BLE_1MBPS, and each fits in one unsigned byte.
    static constexpr int FREQ_TECH_2_4_GIG_ZIGBEE = 245;
    static constexpr int FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_COEX = 246;
    static constexpr int FREQ_TECH_2_4_GIG_2P4GHZ_COEX = 247;
    static constexpr int FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV = 248;
    static constexpr int FREQ_TECH_2_4_GIG_2P4GHZ = 249;
    static constexpr int FREQ_TECH_2_4_GIG_BLE_CODED_500KBPS = 250;
    static constexpr int FREQ_TECH_2_4_GIG_BLE_CODED_125KBPS = 251;
    static constexpr int FREQ_TECH_2_4_GIG_BLE_2MBPS = 252;
    static constexpr int FREQ_TECH_2_4_GIG_BLE_1MBPS = 253;

    // Regions have only names here. Their codes come from the three sub-GHz tables below, so a
    // code has to be looked up in the table of the board it is meant for.
    static constexpr const char* FREQ_TECH_SUB_GIG_EU_NAME = "EU";
    static constexpr const char* FREQ_TECH_SUB_GIG_US_NAME = "US";
    static constexpr const char* FREQ_TECH_SUB_GIG_ANZ_NAME = "ANZ";
    static constexpr const char* FREQ_TECH_SUB_GIG_HK_NAME = "HK";
    static constexpr const char* FREQ_TECH_SUB_GIG_IN_NAME = "IN";
    static constexpr const char* FREQ_TECH_SUB_GIG_IL_NAME = "IL";
    static constexpr const char* FREQ_TECH_SUB_GIG_RU_NAME = "RU";
    static constexpr const char* FREQ_TECH_SUB_GIG_CN_NAME = "CN";
    static constexpr const char* FREQ_TECH_SUB_GIG_JP_NAME = "JP";
    static constexpr const char* FREQ_TECH_SUB_GIG_KR_NAME = "KR";
    // The constant's ending is not the text: LR_A stands for "US_LR" and LR_B for "US_LR_BK". The
    // EU pair follows the same pattern.
    static constexpr const char* FREQ_TECH_SUB_GIG_US_LR_A_NAME = "US_LR";
    static constexpr const char* FREQ_TECH_SUB_GIG_US_LR_B_NAME = "US_LR_BK";
    static constexpr const char* FREQ_TECH_SUB_GIG_EU_LR_A_NAME = "EU_LR";
    static constexpr const char* FREQ_TECH_SUB_GIG_EU_LR_B_NAME = "EU_LR_BK";

    // The tables, in key order.
    static const Table& FREQ_TECH_2_4_GIG_RADIOTEST_DICT();
    static const Table& FREQ_TECH_SUB_GIG_RADIOTEST_DICT();
    static const Table& FREQ_TECH_SUB_GIG_TARNWELL_ZWAVE_DICT();
    static const Table& FREQ_TECH_SUB_GIG_VONU_DICT();
    // Region names in order.
    static const std::vector<std::string>& FREQ_TECH_SUB_GIG_NAMES();
    static const ULXRadioSubGigSettings& FREQ_TECH_SUB_GIG();
    // Group name to its settings table: "Sub-GHz" only.
    static const std::map<std::string, const ULXRadioSubGigSettings*>& FREQ_TECH_DICT();

    // 2.4 GHz radio test bands.
    static std::vector<std::string> getFreqListRadiotest2_4Gig();
    // The optional keeps "no such name" apart from every int value, 0 included.
    static std::optional<int> getFreqRadiotest2_4Gig(const std::string& name);
    static std::optional<std::string> getFreqNameRadiotest2_4Gig(int code);
    // Sub-GHz radio test regions.
    static std::vector<std::string> getFreqListRadiotestSubGig();
    static std::optional<int> getFreqRadiotestSubGig(const std::string& name);
    static std::optional<std::string> getFreqNameRadiotestSubGig(int code);
    // Controller-board Z-Wave regions.
    static std::vector<std::string> getFreqListTarnwellZwave();
    static std::optional<int> getFreqTarnwellZwave(const std::string& name);
    static std::optional<std::string> getFreqNameTarnwellZwave(int code);
    // Developer-board regions.
    static std::vector<std::string> getFreqListVonu();
    // This is the only group with a ready list of codes; in the others a code is reached through
    // its name.
    static std::vector<int> getFreqListVonuValues();
    static std::optional<int> getFreqVonu(const std::string& name);
    static std::optional<std::string> getFreqNameVonu(int code);

    // Generic lookups over any of the tables.
    static std::vector<std::string> names(const Table& table);
    // The parameter called name hides the function name() inside this one, and code does the same
    // in the next, so a call from one to the other needs the class prefix.
    static std::optional<int> code(const Table& table, const std::string& name);
    static std::optional<std::string> name(const Table& table, int code);
};

}  // namespace ulx
