// CpcClass against the board simulator, a separate program speaking the secondary's side.
#include <gtest/gtest.h>

#include "transport/ulx_serialport.h"
#include "cpc/cpc.h"
#include "support/process.h"

namespace {

using ulx::cpc::CpcClass;
using ulx::testing::Simulator;

TEST(CpcLinkSim, BringUpBindResumeAfterResetAndEncryptedQueries) {
    Simulator sim;
    CpcClass cpc;
    ASSERT_TRUE(cpc.connect(sim.device()));
    ASSERT_TRUE(cpc.systemReset());
    auto caps = cpc.systemGetCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->security);
    const auto key = cpc.security(std::nullopt);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    ASSERT_TRUE(cpc.sessionRecord());

    // Everything below travels encrypted on endpoint 0.
    EXPECT_EQ(cpc.systemGetProtocolVersion(), "4.0");
    EXPECT_EQ(cpc.systemGetCpcVersion(), "4.4.0");
    EXPECT_EQ(cpc.systemGetAppVersion(), "1.2.0");
    EXPECT_EQ(cpc.systemGetEndpointOpen(), (std::vector<int>{0, 1, 5, 12}));
    EXPECT_TRUE(cpc.conectZigbeeEndPoint());
    EXPECT_TRUE(cpc.conectOpenTredEndPoin());
    EXPECT_GT(cpc.endpointRecord(0).frame_counter_tx, 0u);

    // A reset ends the session on both sides; the same key then opens a new one.
    ASSERT_TRUE(cpc.systemReset());
    EXPECT_FALSE(cpc.sessionRecord());
    caps = cpc.systemGetCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_EQ(cpc.security(*key), key);
    EXPECT_EQ(cpc.systemGetProtocolVersion(), "4.0");
    EXPECT_TRUE(cpc.disconnect());
}

TEST(CpcLinkSim, X25519BindingAndWrongKey) {
    Simulator sim({"--plaintext-refused"});
    CpcClass cpc;
    ASSERT_TRUE(cpc.connect(sim.device()));
    ASSERT_TRUE(cpc.systemReset());
    const auto key = cpc.security(std::string("0102"));  // refused at session set-up
    ASSERT_TRUE(key);
    EXPECT_NE(*key, "0102");
    EXPECT_EQ(cpc.systemGetCpcVersion(), "4.4.0");
}

// Stray flags, a flag with a huge length field and header-like bytes in front of every frame
// the board sends, in clear and under a session: every exchange still gets its frames.
class CpcLinkSimNoise : public ::testing::TestWithParam<bool> {};

TEST_P(CpcLinkSimNoise, StrayFlagsBeforeEveryFrameLoseNothing) {
    const bool secure = GetParam();
    Simulator sim({"--security", secure ? "on" : "off", "--noise", "1+", "--noise-bytes",
                   "1405FF7F0014001405060010"});
    CpcClass cpc;
    ASSERT_TRUE(cpc.connect(sim.device()));
    ASSERT_TRUE(cpc.systemReset());
    const auto caps = cpc.systemGetCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->security, secure);
    if (secure) {
        ASSERT_TRUE(cpc.security(std::nullopt));
        ASSERT_TRUE(cpc.sessionRecord());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cpc.systemGetProtocolVersion(), "4.0");
        EXPECT_EQ(cpc.systemGetCpcVersion(), "4.4.0");
        EXPECT_EQ(cpc.systemGetAppVersion(), "1.2.0");
    }
    EXPECT_TRUE(cpc.conectZigbeeEndPoint());
    if (secure) {
        EXPECT_EQ(cpc.endpointRecord(0).frame_counter_rx, cpc.endpointRecord(0).frame_counter_tx);
    }
    EXPECT_TRUE(cpc.disconnect());
}

INSTANTIATE_TEST_SUITE_P(Link, CpcLinkSimNoise, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Session") : std::string("Clear");
                         });

TEST(CpcLinkSim, VanishingBoardRaisesWithoutHanging) {
    Simulator sim({"--security", "off", "--exit-after", "3"});
    CpcClass cpc;
    ASSERT_TRUE(cpc.connect(sim.device()));
    ASSERT_TRUE(cpc.systemReset());
    EXPECT_THROW(
        {
            for (int i = 0; i < 5; ++i) cpc.systemGetProtocolVersion();
        },
        ulx::ULXSerialPortException);
}

}  // namespace
