// The whole `info` report end to end against simulated boards of different kinds.
#include <gtest/gtest.h>

#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

// Each test starts a simulated board with security off, runs `ulx_cpc info` on it and checks what
// the tool prints. The expected report is put together from the text fragments below, which
// describe a healthy board: link lines, endpoint names, a Zigbee section and a Thread section. The
// cases for other boards drop a fragment, cut it short or change one value in it with replaced(),
// so a change in the report's layout is made in one place. Comparisons of the whole output also
// catch extra or reordered lines.
const std::string kLink =
    "\t\tVERSION PROTOCOL: \t4.0\n"
    "\t\tVERSION CPC:         \t4.4.0\n"
    "\t\tVERSION CPC APP:      \t1.2.0\n"
    "\t\tENDPOINT:\n";
// The SN block decodes its RAW bytes, low byte first. The first eight, 57 1E B4 C3 F2 A8 D0 00,
// give the UUID 00d0a8f2c3b41e57; 40 43 33 67 is 0x67334340 = 1731412800 seconds, or
// 2024-11-12T12:00:00 UTC; B7 04 00 is 0x0004B7 = 1207, printed as 001207; the last byte is the
// CRC8. A change to one RAW byte must therefore be matched in the decoded line.
const std::string kZigbee =
    "\n\tZIGBEE:\n"
    "\t\tMFG STRING: \t\tTarnwell\n"
    "\t\tMFG_BOARD_NAME: \tTWB-MG24-ZT\n"
    "\n\t\t\t\tFIRMWARE\n"
    "\n\t\tULX CORE VERSION: \t0104\n"
    "\t\tBUILD SEQUENCE: \t00004127\n"
    "\t\tBUILD DATETIME: \t2024-12-02T12:00:00\n"
    "\t\tSDK VERSION: \t\t07040300\n"
    "\t\tBOOTLOADER VERSION: \t02040002\n"
    "\t\tBOOTLOADER CRC32: \t5a3c96e1\n"
    "\t\tSE VERSION:       \t00020208\n"
    "\n\t\t\t\tHARDWARE\n"
    "\n\t\tREVISION: \t\t0003\n"
    "\t\tCHIP UUID: \t\t0c4314fffe8a12b7\n"
    "\t\tLOCK: \t\t\tUNLOCKED\n"
    "\n\t\t\t\tSN\n"
    "\n\t\tRAW: \t\t\t57 1E B4 C3 F2 A8 D0 00 40 43 33 67 B7 04 00 AF\n"
    "\t\tPRG. UUID: \t\t00d0a8f2c3b41e57\n"
    "\t\tTIMESATMP: \t\t2024-11-12T12:00:00\n"
    "\t\tSEQUENCE: \t\t001207\n"
    "\t\tCRC8: \t\t\taf\n"
    "\t\tVALID: \t\t\tYES\n";
// Kept apart from the record below because these lines stay in the report when the Thread record
// is too short or the firmware is generic.
const std::string kThreadHead =
    "\n\tOPEN TRED:\n"
    "\t\tSPINEL:          \t4.3\n"
    "\t\tNCP:             \tSL-OPENTHREAD/2.4.3.0_GitHub-7074a43e4; EFR32; Dec  2 2024 12:00:00\n";
// The lock state and the chip UUID also stand in kZigbee, so a case that sets board.lock has to
// change both fragments.
const std::string kThreadRecord =
    "\t\tBUILD DATETIME: \t2024-12-02T12:00:00\n"
    "\t\tAPP VERSION: \t\t07040300\n"
    "\t\tBOOTLOADER VERSION: \t02040002\n"
    "\t\tSE VERSION:       \t00020208\n"
    "\n\t\tCHIP UUID: \t\t0c4314fffe8a12b7\n"
    "\t\tLOCK: \t\t\tUNLOCKED\n";

// Endpoint lines follow the ENDPOINT heading that ends kLink, in this order. A board started with
// endpoints 0 and 12 lists only SYSTEM and RCP, and its report has no Zigbee section.
const std::string kSystem = "\t\t\t\t\tSYSTEM\n";
const std::string kNcp = "\t\t\t\t\tNCP ZIGBEE\n";
const std::string kRcp = "\t\t\t\t\tRCP OPEN TRED\n";

// Changes only the first occurrence, so `from` has to be long enough to hit the intended line. A
// text that is not found is recorded as a failure; otherwise a mistyped pattern would quietly
// leave the healthy fragment as the expectation.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The board's options come after the common ones, and the simulator lives until the run has ended,
// so every call meets a fresh board. The time zone is set explicitly because the report prints
// local times, which would otherwise depend on the machine running the test.
RunResult info(const std::vector<std::string>& board, const std::string& tz = "UTC") {
    std::vector<std::string> options{"--security", "off"};
    options.insert(options.end(), board.begin(), board.end());
    Simulator sim(options);
    return run({binPath("ulx_cpc"), "info", "-d", sim.device()}, 60, {"TZ=" + tz});
}

TEST(InfoReport, HealthyBoardPrintsBothSections) {
    const auto r = info({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kLink + kSystem + kNcp + kRcp + kZigbee + kThreadHead + kThreadRecord +
                         kClose);
    EXPECT_EQ(r.err, "");
}

TEST(InfoReport, TimesAreLocal) {
    // POSIX zone strings need no zone database: XST-3 is three hours east of UTC.
    const auto r = info({"--set", "board.build_ts=0"}, "XST-3");
    EXPECT_EQ(r.status, 0) << r.err;
    // build_ts moves just one of the two build times: 0 becomes 03:00 on the first day of 1970,
    // while the other goes from 12:00 to 15:00.
    EXPECT_NE(r.out.find("\t\tBUILD DATETIME: \t1970-01-01T03:00:00\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t\tBUILD DATETIME: \t2024-12-02T15:00:00\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t\tTIMESATMP: \t\t2024-11-12T15:00:00\n"), std::string::npos);
}

// `name` becomes part of the test's name, so it has to be unique and made of letters and digits.
struct ProfileCase {
    const char* name;
    std::vector<std::string> board;
    std::string expected;  // the whole standard output
};

class InfoProfiles : public ::testing::TestWithParam<ProfileCase> {};

// Status 0 is expected even where the board refuses a request or sends a short record: such parts
// are left out or shown as None or UNKNOWN, and the run still succeeds.
TEST_P(InfoProfiles, ReportIsExactAndTheRunSucceeds) {
    const auto r = info(GetParam().board);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, GetParam().expected);
}

// The start shared by boards that list all three endpoints. It must stay below the fragments it
// joins, as strings at this level are initialised in the order they are defined.
const std::string kBoth = kOpen + kLink + kSystem + kNcp + kRcp;

// The record lengths test the edges of the parser: 49 and 29 bytes are the shortest that print,
// with the Zigbee SE version shown as zero, while 48 and 28 drop the record but keep the lines
// before it. Lengths past the layout print the same as the full record. In the invalid serial
// number only the check byte differs, AF against F5, which shows in RAW, CRC8 and VALID. The
// largest time stamp, 2^64 - 1, is printed as a plain number because no calendar date fits it.
INSTANTIATE_TEST_SUITE_P(
    Boards, InfoProfiles,
    ::testing::Values(
        ProfileCase{"OnlySystemAndThread",
                    {"--endpoints", "0,12"},
                    kOpen + kLink + kSystem + kRcp + kThreadHead + kThreadRecord + kClose},
        ProfileCase{"NcpRefusesVersion13",
                    {"--set", "profile=ncp-no-v13"},
                    kBoth + kThreadHead + kThreadRecord + kClose},
        ProfileCase{"GenericThreadFirmware",
                    {"--set", "profile=generic-rcp"},
                    kBoth + kZigbee + kThreadHead + "\t\tGeneric Thread adapter\n" + kClose},
        ProfileCase{"NoManufacturingTokens",
                    {"--set", "profile=no-mfg-tokens"},
                    kBoth + replaced(replaced(kZigbee, "Tarnwell", "None"), "TWB-MG24-ZT", "None") +
                        kThreadHead + kThreadRecord + kClose},
        ProfileCase{"TokensOfAnotherLength",
                    {"--set", "ncp.mfg_token_len=15"},
                    kBoth + replaced(replaced(kZigbee, "Tarnwell", "None"), "TWB-MG24-ZT", "None") +
                        kThreadHead + kThreadRecord + kClose},
        ProfileCase{"DebugLocked",
                    {"--set", "board.lock=1"},
                    kBoth + replaced(kZigbee, "UNLOCKED", "DBG_LOCKED") + kThreadHead +
                        replaced(kThreadRecord, "UNLOCKED", "DBG_LOCKED") + kClose},
        ProfileCase{"AppLocked",
                    {"--set", "board.lock=2"},
                    kBoth + replaced(kZigbee, "UNLOCKED", "APP_LOCKED") + kThreadHead +
                        replaced(kThreadRecord, "UNLOCKED", "APP_LOCKED") + kClose},
        ProfileCase{"FullLocked",
                    {"--set", "board.lock=3"},
                    kBoth + replaced(kZigbee, "UNLOCKED", "FULL_LOCKED") + kThreadHead +
                        replaced(kThreadRecord, "UNLOCKED", "FULL_LOCKED") + kClose},
        ProfileCase{"UnknownLockState",
                    {"--set", "board.lock=4"},
                    kBoth + replaced(kZigbee, "\t\tLOCK: \t\t\tUNLOCKED", "\t\tLOCK:UNKNOWN") +
                        kThreadHead +
                        replaced(kThreadRecord, "\t\tLOCK: \t\t\tUNLOCKED", "\t\tLOCK:UNKNOWN") +
                        kClose},
        ProfileCase{
            "InvalidSerialNumber",
            {"--set", "profile=sn-invalid"},
            kBoth +
                replaced(replaced(replaced(kZigbee, "00 AF\n", "00 F5\n"), "\taf\n", "\tf5\n"),
                         "YES", "NO") +
                kThreadHead + kThreadRecord + kClose},
        ProfileCase{
            "ShortestRecords",
            {"--set", "board.zigbee_len=49", "--set", "board.thread_len=29"},
            kBoth +
                replaced(kZigbee, "SE VERSION:       \t00020208", "SE VERSION:       \t00000000") +
                kThreadHead + kThreadRecord + kClose},
        ProfileCase{"MiddleRecords",
                    {"--set", "board.zigbee_len=63", "--set", "board.thread_len=39"},
                    kBoth + kZigbee + kThreadHead + kThreadRecord + kClose},
        ProfileCase{"LongerRecords",
                    {"--set", "board.zigbee_len=65", "--set", "board.thread_len=41"},
                    kBoth + kZigbee + kThreadHead + kThreadRecord + kClose},
        ProfileCase{"RecordsBeyondTheirLayout",
                    {"--set", "board.zigbee_len=80", "--set", "board.thread_len=60"},
                    kBoth + kZigbee + kThreadHead + kThreadRecord + kClose},
        ProfileCase{
            "RecordsTooShortAreLeftOut",
            {"--set", "board.zigbee_len=48", "--set", "board.thread_len=28"},
            kBoth + kZigbee.substr(0, kZigbee.find("\n\t\t\t\tFIRMWARE")) + kThreadHead + kClose},
        ProfileCase{"UnknownFamily",
                    {"--set", "profile=family-unknown"},
                    kBoth + kZigbee + kThreadHead + kThreadRecord + kClose},
        ProfileCase{"UnknownChip",
                    {"--set", "profile=chip-unknown"},
                    kBoth + kZigbee + kThreadHead + kThreadRecord + kClose},
        // Texts from the board reach the terminal with their control characters escaped;
        // UTF-8 stays as it is, and the report's own tabs and line ends are untouched.
        ProfileCase{"ControlCharactersInBoardTexts",
                    {"--app-version", "1.2\x1b[2J", "--set", "ncp.mfg_string=Tarn\x1b]0;x\x07",
                     "--set", "ncp.board_name=Caf\xc3\xa9\x7f\t", "--set", "rcp.ncp_version=SL\rOT",
                     "--set", "rcp.ncp_version_nul=1"},
                    replaced(kOpen + kLink, "\t1.2.0\n", "\t1.2\\x1B[2J\n") + kSystem + kNcp +
                        kRcp +
                        replaced(replaced(kZigbee, "\tTarnwell\n", "\tTarn\\x1B]0;x\\x07\n"),
                                 "\tTWB-MG24-ZT\n", "\tCaf\xc3\xa9\\x7F\\x09\n") +
                        replaced(kThreadHead,
                                 "\tSL-OPENTHREAD/2.4.3.0_GitHub-7074a43e4; EFR32; Dec  2 2024 "
                                 "12:00:00\n",
                                 "\tSL\\x0DOT\\x00\n") +
                        kThreadRecord + kClose},
        ProfileCase{
            "TimeStampBeyondTheCalendar",
            {"--set", "board.time_stamp=0xFFFFFFFFFFFFFFFF"},
            kBoth + kZigbee + kThreadHead +
                replaced(kThreadRecord, "2024-12-02T12:00:00", "UNKNOWN (18446744073709551615)") +
                kClose}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ulx::testing
