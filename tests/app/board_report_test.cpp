// The info report's board block and board texts, printed from the Zigbee NCP's board record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <numeric>
#include <string>

#include "app/info_sections.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

using zigbee::parseZigbeeBoardInfo;

TEST(BoardReport, PrintsTheFirmwareHardwareAndSnBlock) {
    setenv("TZ", "UTC", 1);  // the time stamps are printed in local time
    tzset();
    Bytes r(49);
    std::iota(r.begin(), r.end(), uint8_t{1});  // every field tells where it was read from
    r[48] = 1;
    const auto info = parseZigbeeBoardInfo(r);
    ASSERT_TRUE(info);
    ::testing::internal::CaptureStdout();
    printTarnwellBoardInfo(*info);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string expected =
        "\n\t\t\t\tFIRMWARE\n"
        "\n\t\tULX CORE VERSION: \t0102\n"
        "\t\tBUILD SEQUENCE: \t50595078\n"
        "\t\tBUILD DATETIME: \t1973-09-27T08:38:34\n"
        "\t\tSDK VERSION: \t\t100f0e0d\n"
        "\t\tBOOTLOADER VERSION: \t292a2b2c\n"
        "\t\tBOOTLOADER CRC32: \t2d2e2f30\n"
        "\t\tSE VERSION:       \t00000000\n"
        "\n\t\t\t\tHARDWARE\n"
        "\n\t\tREVISION: \t\t0b0c\n"
        "\t\tCHIP UUID: \t\t1112131415161718\n"
        "\t\tLOCK: \t\t\tDBG_LOCKED\n"
        "\n\t\t\t\tSN\n"
        "\n\t\tRAW: \t\t\t19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28\n"
        "\t\tPRG. UUID: \t\t201f1e1d1c1b1a19\n"
        "\t\tTIMESATMP: \t\t1989-03-19T03:44:33\n"
        "\t\tSEQUENCE: \t\t2565669\n"
        "\t\tCRC8: \t\t\t28\n"
        "\t\tVALID: \t\t\tNO\n";
    EXPECT_EQ(out, expected);
}

TEST(BoardReport, UnknownLockState) {
    Bytes r(49, 0);
    r[48] = 4;
    ::testing::internal::CaptureStdout();
    printTarnwellBoardInfo(*parseZigbeeBoardInfo(r));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\t\tLOCK:UNKNOWN\n"), std::string::npos);
    EXPECT_EQ(out.find("LOCK: "), std::string::npos);
}

// A board text is written whole, past a NUL, with its control characters escaped.
TEST(BoardReportText, BoardTextsAreWrittenWhole) {
    ::testing::internal::CaptureStdout();
    printTextLine("\t\tNCP:             \t", std::string("OT\0x\x1b[2J\x7f\xc3\xa9", 11));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\t\tNCP:             \tOT\\x00x\\x1B[2J\\x7F\xc3\xa9\n");
}

}  // namespace
}  // namespace ulx::app
