// Walks the radio tables against their published figures.
#include "programmer/radio.h"

#include <gtest/gtest.h>

namespace ulx {
namespace {

using R = ULXProgRadio;

// The 2.4 GHz codes run without a gap from 245 to 253, so a name's place in the list fixes its
// code: index 0 is ZIGBEE at 245 and index 8 is BLE_1MBPS at 253. A name inserted in the middle
// would break this pairing in both lookup directions.
TEST(RadioTables, TwoPointFourGig) {
    const auto names = R::getFreqListRadiotest2_4Gig();
    ASSERT_EQ(names.size(), 9u);
    EXPECT_EQ(names.front(), "ZIGBEE");
    EXPECT_EQ(names.back(), "BLE_1MBPS");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(R::getFreqRadiotest2_4Gig(names[i]), static_cast<int>(245 + i));
        EXPECT_EQ(R::getFreqNameRadiotest2_4Gig(static_cast<int>(245 + i)), names[i]);
    }
    EXPECT_EQ(R::getFreqRadiotest2_4Gig("2P4GHZ"), 249);
    // Names are matched case for case, and an unknown or empty name gives nullopt, not a default
    // code.
    EXPECT_EQ(R::getFreqRadiotest2_4Gig("2p4ghz"), std::nullopt);
    EXPECT_EQ(R::getFreqRadiotest2_4Gig(""), std::nullopt);
    // 244 and 254 are the nearest codes outside the range.
    EXPECT_EQ(R::getFreqNameRadiotest2_4Gig(244), std::nullopt);
    EXPECT_EQ(R::getFreqNameRadiotest2_4Gig(254), std::nullopt);
    EXPECT_STREQ(R::FREQ_SUB_GIG_NAME, "Sub-GHz");
    EXPECT_STREQ(R::FREQ_2_4_GIG_NAME, "2.4GHz");
}

TEST(RadioTables, SubGigRegionTables) {
    // Region, radio test code, controller-board code (-1: absent), developer-board code.
    struct Row {
        const char* name;
        int radiotest, tarnwell, vonu;
    };
    // The rows must stand in the order of the radio test list, because the loop collects their
    // names and the result is compared as a whole. Reordering them fails the test even when each
    // code is right.
    const Row rows[] = {
        {"EU", 0, 0, 0},          {"US", 1, 3, 1},       {"ANZ", 2, 4, 2},
        {"HK", 3, 5, 3},          {"IN", 5, 2, 5},       {"IL", 6, 9, 6},
        {"RU", 7, 1, 7},          {"CN", 8, 6, 8},       {"US_LR", 9, 11, 9},
        {"US_LR_BK", 10, -1, -1}, {"EU_LR", 11, 12, 11}, {"EU_LR_BK", 12, -1, -1},
        {"JP", 32, 7, 32},        {"KR", 33, 8, 33},
    };
    std::vector<std::string> radiotest_order, vonu_order;
    std::vector<int> vonu_values;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        radiotest_order.push_back(r.name);
        EXPECT_EQ(R::getFreqRadiotestSubGig(r.name), r.radiotest);
        EXPECT_EQ(R::getFreqNameRadiotestSubGig(r.radiotest), r.name);
        if (r.tarnwell < 0) {
            EXPECT_EQ(R::getFreqTarnwellZwave(r.name), std::nullopt);
        } else {
            EXPECT_EQ(R::getFreqTarnwellZwave(r.name), r.tarnwell);
            EXPECT_EQ(R::getFreqNameTarnwellZwave(r.tarnwell), r.name);
        }
        // An absent region must also stay out of both Vonu lists, so the _BK rows add nothing to
        // the expected names and values.
        if (r.vonu < 0) {
            EXPECT_EQ(R::getFreqVonu(r.name), std::nullopt);
        } else {
            vonu_order.push_back(r.name);
            vonu_values.push_back(r.vonu);
            EXPECT_EQ(R::getFreqVonu(r.name), r.vonu);
            EXPECT_EQ(R::getFreqNameVonu(r.vonu), r.name);
        }
    }
    EXPECT_EQ(R::getFreqListRadiotestSubGig(), radiotest_order);
    EXPECT_EQ(R::getFreqListVonu(), vonu_order);
    EXPECT_EQ(R::getFreqListVonuValues(), vonu_values);
    // This list follows the region order, not the codes: RU has code 1 but comes seventh.
    const std::vector<std::string> tarnwell_order = {"EU", "US", "ANZ",   "HK",    "IN", "IL",
                                                     "RU", "CN", "US_LR", "EU_LR", "JP", "KR"};
    EXPECT_EQ(R::getFreqListTarnwellZwave(), tarnwell_order);
    // Code 4 is a hole between HK at 3 and IN at 5.
    EXPECT_EQ(R::getFreqNameRadiotestSubGig(4), std::nullopt);
    EXPECT_EQ(R::getFreqNameRadiotestSubGig(12), "EU_LR_BK");
    // The same number means different regions in different tables: 1 is RU here but US in the
    // radio test table, so codes cannot be passed from one table to another.
    EXPECT_EQ(R::getFreqNameTarnwellZwave(1), "RU");
    EXPECT_EQ(R::getFreqTarnwellZwave("US_LR_BK"), std::nullopt);
    EXPECT_EQ(R::getFreqTarnwellZwave("eu"), std::nullopt);
}

TEST(RadioTables, SubGigSettings) {
    // Here JP and KR come before the _LR regions, unlike in the radio test list.
    const std::vector<std::string> order = {"EU",    "US",       "ANZ",   "HK",      "IN",
                                            "IL",    "RU",       "CN",    "JP",      "KR",
                                            "US_LR", "US_LR_BK", "EU_LR", "EU_LR_BK"};
    EXPECT_EQ(R::FREQ_TECH_SUB_GIG_NAMES(), order);
    const auto& settings = R::FREQ_TECH_SUB_GIG().settings;
    ASSERT_EQ(settings.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(settings[i].first, order[i]);
        EXPECT_EQ(settings[i].second.ofset_channel, 0);
        // The search for "_LR" also matches the _LR_BK names, so these four regions have a fourth
        // frequency.
        EXPECT_EQ(settings[i].second.freq.size(),
                  order[i].find("_LR") != std::string::npos ? 4u : 3u);
    }
    EXPECT_EQ(settings.front().second.freq,
              (std::vector<uint32_t>{869850000, 868400000, 868420000}));
    EXPECT_EQ(settings[8].second.freq, (std::vector<uint32_t>{922500000, 923900000, 926300000}));
    // EU_LR_BK repeats the three EU frequencies and adds 866400000.
    EXPECT_EQ(settings.back().second.freq,
              (std::vector<uint32_t>{869850000, 868400000, 868420000, 866400000}));
    ASSERT_EQ(R::FREQ_TECH_DICT().size(), 1u);
    // The addresses are compared, so the dictionary has to refer to the one shared object; an
    // equal copy would fail.
    EXPECT_EQ(R::FREQ_TECH_DICT().at("Sub-GHz"), &R::FREQ_TECH_SUB_GIG());
}

}  // namespace
}  // namespace ulx
