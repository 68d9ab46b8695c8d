// The tool's direct transports against the simulator's own ASH and HDLC-lite codec (written
// apart on purpose), through the Zigbee and OpenThread board access, faults included.
#include <gtest/gtest.h>

#include "direct/transports.h"
#include "open_thread/open_thread.h"
#include "support/process.h"
#include "zigbee/zigbee.h"

namespace sim_direct_test {

using namespace ulx::direct;

struct AshCase {
    const char* name;
    std::vector<std::string> faults;  // --link-fault values
    bool connects;
    bool retransmits;
};

class AshAgainstSim : public ::testing::TestWithParam<AshCase> {};

TEST_P(AshAgainstSim, ReadsTheBoardRecord) {
    const AshCase& c = GetParam();
    std::vector<std::string> options{"--link-protocol", "ash"};
    for (const auto& f : c.faults) options.insert(options.end(), {"--link-fault", f});
    ulx::testing::Simulator sim(options);
    AshLink link;
    ASSERT_TRUE(link.connect(sim.device()));
    ZigbeeAshClass transport(link);
    ulx::zigbee::ZigbeeClass zigbee(13, transport);
    // The fault hits the version command (the first DATA frame) or the board-record request.
    const bool up = zigbee.connect("hgghghg");
    EXPECT_EQ(up, c.connects) << link.describe();
    if (up) {
        const auto info = zigbee.getBoardInfo();
        ASSERT_TRUE(info.has_value()) << link.describe();
        EXPECT_TRUE(info->sdk_version.has_value());
    }
    EXPECT_EQ(link.retransmissions() > 0, c.retransmits);
    link.disconnect(0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AshAgainstSim,
    ::testing::Values(AshCase{"clean", {}, true, false},
                      AshCase{"dropped_data", {"drop:1"}, true, true},
                      AshCase{"nak", {"nak:2"}, true, true},
                      AshCase{"corrupted_reply", {"corrupt:2"}, true, false},
                      AshCase{"substitute_byte", {"substitute:1"}, true, false},
                      AshCase{"late_ack", {"late-ack:1:2000"}, true, true},
                      AshCase{"error_frame", {"error:1"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AshAgainstSimTest, RstAckOfAnotherVersionIsNamed) {
    ulx::testing::Simulator sim({"--link-protocol", "ash", "--rstack-version", "3"});
    AshLink link;
    ASSERT_TRUE(link.connect(sim.device()));
    EXPECT_FALSE(link.reset());
    EXPECT_EQ(link.reason(), AshReason::WrongVersion);
    EXPECT_EQ(link.rstackVersion(), 3);
}

TEST(HdlcAgainstSimTest, ReadsTheRcpVersionsAndRecord) {
    ulx::testing::Simulator sim({"--link-protocol", "hdlc", "--link-fault", "corrupt:2"});
    HdlcLink link;
    ASSERT_TRUE(link.connect(sim.device()));
    OpenTredHdlcClass transport(link);
    ulx::open_thread::OpenThreadClass rcp(transport);
    EXPECT_FALSE(rcp.getVersionSpinel().empty());
    // The second answer has a bad FCS: dropped, the request times out.
    EXPECT_TRUE(rcp.getVersionNcp().empty());
    EXPECT_EQ(link.droppedFrames(), 1u);
    EXPECT_TRUE(rcp.test());
    EXPECT_TRUE(rcp.getBoardInfo().has_value());
}

}  // namespace sim_direct_test

namespace sim_direct_test {

// Faults the board cannot play on its link are usage errors, not quietly ignored.
TEST(DirectSimOptions, RefusesFaultsOfTheWrongLink) {
    const std::vector<std::vector<std::string>> refused = {
        {"--link-protocol", "ash", "--link-fault", "drop"},            // no frame number
        {"--link-protocol", "ash", "--link-fault", "jam:3"},           // no such fault
        {"--link-protocol", "ash", "--link-fault", "drop:0"},          // frames count from 1
        {"--link-protocol", "hdlc", "--link-fault", "nak:2"},          // ASH only
        {"--link-fault", "drop:2"},                                    // the CPC board
        {"--link-protocol", "ash", "--drop", "1"},                     // a CPC frame fault
        {"--link-protocol", "hdlc", "--modem-test", "11"},
    };
    for (const auto& options : refused) {
        std::vector<std::string> argv{ulx::testing::binPath("ulx_board_sim")};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto r = ulx::testing::run(argv, 10);
        EXPECT_EQ(r.status, 2) << options.back() << r.out;
        EXPECT_EQ(r.err.rfind("ulx_board_sim: ", 0), 0u) << r.err;
    }
}

}  // namespace sim_direct_test
