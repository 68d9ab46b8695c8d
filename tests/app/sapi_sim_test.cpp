// SerialAPICommand against the simulated board running its modem test: the exchange with an
// independent peer, the board's NAK for malformed frames, and CPC after the soft reset.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console/logging.h"
#include "serial_api/ulx_sapi.h"
#include "support/process.h"

namespace ulx::sapi {
namespace {

using ulx::testing::binPath;
using ulx::testing::readFile;
using ulx::testing::Simulator;
using ulx::testing::TempDir;

class SapiOnTheBoard : public ::testing::Test {
  protected:
    void SetUp() override { log::resetForTests(); }
    void TearDown() override { log::resetForTests(); }
    std::vector<std::string> board(std::vector<std::string> options) {
        options.insert(options.end(),
                       {"--security", "off", "--modem-test", "15", "--trace", dir_.file("trace")});
        return options;
    }
    TempDir dir_;
};

TEST_F(SapiOnTheBoard, MalformedFramesAreAnsweredWithNak) {
    Simulator sim(board({}));
    SerialAPICommand api(sim.device(), 115200);
    ASSERT_TRUE(api.port().Open());
    api.setReadTimeout(1.0);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    for (const auto& c : std::vector<Case>{
             {"bad checksum", {0x01, 0x03, 0x00, 0x08, 0xF5}},
             {"LEN too small", {0x55, 0x01, 0x02, 0x00, 0xFD}},
             {"stops short", {0x01, 0x09, 0x00, 0x2B}},  // the board gives up after 250 ms
         }) {
        ASSERT_TRUE(api.port().Write(c.bytes));
        EXPECT_EQ(api.port().Read(1), Bytes{NACK_CODE}) << c.name;
    }
    const std::string t = readFile(dir_.file("trace"));
    EXPECT_NE(t.find("| bad checksum"), std::string::npos) << t;
    EXPECT_NE(t.find("| bad length"), std::string::npos) << t;
    EXPECT_NE(t.find("| torn frame"), std::string::npos) << t;
}

TEST_F(SapiOnTheBoard, TestStringReportsAndSoftResetBackToCpc) {
    Simulator sim(board({"--set", "sapi.rate_ms=50", "--set", "sapi.rssi=0x9C"}));
    SerialAPICommand api(sim.device(), 115200);
    ASSERT_TRUE(api.port().Open());
    EXPECT_EQ(api.writeNVM(0xABCD00, {0x0F, 0x0E, 0x11}),
              (SapiResult{RECV_OK, 4, RESPONSE_CODE, 0x2B, 0x01}));
    EXPECT_EQ(api.recvIncomingRequest(),
              (SapiResult{RECV_OK, 9, REQUEST_CODE, 0x2A, 0x00, 0, 0x9C, 0x0F, 0x0E, 0x11}));
    EXPECT_EQ(api.recvIncomingRequest(),
              (SapiResult{RECV_OK, 9, REQUEST_CODE, 0x2A, 0x00, 1, 0x9C, 0x0F, 0x0E, 0x11}));
    const SapiResult reset = api.softReset();
    ASSERT_FALSE(reset.empty());
    EXPECT_EQ(reset[0], RECV_OK);
    api.port().Close();
    const std::string t = readFile(dir_.file("trace"));
    EXPECT_NE(t.find("SAPI RX 01 0B 00 2B AB CD 00 00 03 0F 0E 11"), std::string::npos) << t;
    // The answer and both reports were acknowledged before the soft reset went out.
    const size_t from = t.find("SAPI RX 01 0B 00 2B");
    const size_t to = t.find("SAPI RX 01 03 00 08 F4");
    ASSERT_LT(from, to) << t;
    size_t acks = 0;
    for (size_t at = t.find("SAPI RX ACK", from); at < to; at = t.find("SAPI RX ACK", at + 1))
        ++acks;
    EXPECT_EQ(acks, 3u) << t;

    // The board takes a moment to start again, as the radio test's half second allows for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto info = ulx::testing::run({binPath("ulx_cpc"), "info", "-d", sim.device()});
    EXPECT_EQ(info.status, 0) << info.err << readFile(dir_.file("trace"));
}

}  // namespace
}  // namespace ulx::sapi
