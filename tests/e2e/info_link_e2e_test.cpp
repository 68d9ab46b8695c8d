// `ulx_cpc info` end to end against the simulated board: the link report, binding and the
// ways a link can fail.
#include <gtest/gtest.h>

#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

const std::string kVersions =
    "\t\tVERSION PROTOCOL: \t4.0\n"
    "\t\tVERSION CPC:         \t4.4.0\n"
    "\t\tVERSION CPC APP:      \t1.2.0\n";
const std::string kSecurity = "\t\tSECURITY:         \tTRUE\n";
const std::string kEndpoints01 = "\t\tENDPOINT:\n\t\t\t\t\tSYSTEM\n\t\t\t\t\tSECURITY\n";

class InfoLink : public ::testing::Test {
  protected:
    RunResult info(const Simulator& sim, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{binPath("ulx_cpc"), "info", "-d", sim.device()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, 60, {"TZ=UTC"});
    }
    std::vector<std::string> board(std::vector<std::string> options) {
        options.insert(options.end(), {"--state", dir_.file("board.state")});
        return options;
    }
    // A run without a key binds anew and prints the new key in the report; the run with that
    // key gives the same report without the key block. `key` is the key printed.
    void bindThenReuse(const Simulator& sim, std::string& key) {
        const auto first = info(sim);
        ASSERT_EQ(first.status, 0) << first.err;
        key = printedKey(first.out);
        ASSERT_EQ(key.size(), 32u) << first.out;
        EXPECT_EQ(first.out, kOpen + keyBlock(key) + kVersions + kSecurity + kEndpoints01 + kClose);
        const auto again = info(sim, {"-k", key});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, kOpen + kVersions + kSecurity + kEndpoints01 + kClose);
    }
    TempDir dir_;
};

TEST_F(InfoLink, NewBindingPrintsTheKeyAndTheRightKeyIsNotPrintedAgain) {
    Simulator sim(board({"--endpoints", "0,1"}));
    std::string key;
    ASSERT_NO_FATAL_FAILURE(bindThenReuse(sim, key));

    // Every run without a key makes a new one.
    const auto third = info(sim);
    EXPECT_EQ(third.status, 0);
    EXPECT_NE(printedKey(third.out), key);
    EXPECT_EQ(printedKey(third.out).size(), 32u);
}

// Stray flags and header-like bytes before every frame of the board cost the run nothing: the
// report is exact, with a new binding and with the key given back.
TEST_F(InfoLink, NoiseWithStrayFlagsBeforeEveryFrame) {
    Simulator sim(board(
        {"--endpoints", "0,1", "--noise", "1+", "--noise-bytes", "1405FF7F0014001405060010"}));
    std::string key;
    bindThenReuse(sim, key);
}

TEST_F(InfoLink, BindingSurvivesASimulatorRestart) {
    std::string key;
    {
        Simulator sim(board({"--endpoints", "0,1"}));
        key = printedKey(info(sim).out);
        ASSERT_FALSE(key.empty());
    }
    Simulator sim(board({"--endpoints", "0,1"}));
    const auto r = info(sim, {"-k", key});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(printedKey(r.out), "");
}

TEST_F(InfoLink, WrongKeyOnAnUnboundBoardRebinds) {
    Simulator sim(board({"--endpoints", "0,1"}));
    const std::string wrong = "00112233445566778899AABBCCDDEEFF";
    auto r = info(sim, {"-k", wrong});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string key = printedKey(r.out);
    EXPECT_EQ(key.size(), 32u) << r.out;
    EXPECT_NE(key, wrong);
}

// A text that can never be a binding key is a command-line error: nothing reaches the board,
// and its binding, which other hosts may rely on, stays. The message does not echo the text.
TEST_F(InfoLink, KeyTyposAreCommandLineErrorsBeforeAnyFrame) {
    const std::string bound = "00112233445566778899AABBCCDDEEFF";
    const std::string trace = dir_.file("board.trace");
    Simulator sim(board({"--endpoints", "0,1", "--bound-key", bound, "--trace", trace}));
    for (const std::string typo : {
             "0x00112233445566778899AABBCCDDEEFF",               // a 0x prefix
             "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",  // colons
             "00112233445566778899AABBCCDDEEF",                  // odd length
             "00112233445566778899AABBCCDDEEFG",                 // not a digit
             "0011",                                             // too short
             "00112233445566778899AABBCCDDEEFF00",               // too long
         }) {
        const auto r = info(sim, {"-k", typo});
        EXPECT_EQ(r.status, 2) << typo;
        EXPECT_EQ(r.out, "") << typo;
        EXPECT_NE(r.err.find("--key: not a binding key: a key is 32 hexadecimal digits"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(typo), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(trace).find(" RX "), std::string::npos) << readFile(trace);
    // Blanks between the digits are a key as the parser reads it.
    const auto r = info(sim, {"-k", "00112233 44556677 8899AABB CCDDEEFF"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(printedKey(r.out), "");
}

TEST_F(InfoLink, KeyThatOpensASessionButNotTheTrafficFailsTheRun) {
    // The board is bound to one key; a session opens with any key, but its traffic cannot be
    // read with another one. The run fails instead of printing an empty report.
    const std::string bound = "00112233445566778899AABBCCDDEEFF";
    Simulator sim(board({"--endpoints", "0,1", "--bound-key", bound}));
    for (const std::string key : {"FFEEDDCCBBAA99887766554433221100"}) {
        const auto log = dir_.file("wrong.log");
        const auto r = info(sim, {"-k", key, "-dbgo", log});
        EXPECT_EQ(r.status, 255) << key;
        EXPECT_EQ(r.out, kOpen) << key;
        EXPECT_NE(readFile(log).find("The binding key does not open an encrypted link"),
                  std::string::npos)
            << key;
    }
    // The board's own key still works, in either case.
    const auto good = info(sim, {"-k", "00112233445566778899aabbccddeeff"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, kOpen + kVersions + kSecurity + kEndpoints01 + kClose);
}

TEST_F(InfoLink, X25519BindingWhenPlainTextIsRefused) {
    Simulator sim(board({"--endpoints", "0,1", "--plaintext-refused"}));
    const auto r = info(sim);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = printedKey(r.out);
    ASSERT_EQ(key.size(), 32u) << r.out;
    EXPECT_EQ(r.out, kOpen + keyBlock(key) + kVersions + kSecurity + kEndpoints01 + kClose);
    const auto again = info(sim, {"-k", key});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(printedKey(again.out), "");
}

TEST_F(InfoLink, NoSecurityIgnoresTheKey) {
    Simulator sim(board({"--security", "off", "--endpoints", "0"}));
    const auto r = info(sim, {"-k", "00112233445566778899AABBCCDDEEFF"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kVersions + "\t\tENDPOINT:\n\t\t\t\t\tSYSTEM\n" + kClose);
}

TEST_F(InfoLink, EmptyApplicationVersionAndUndeliverableEndpointList) {
    Simulator sim(board({"--security", "off", "--app-version", "", "--endpoints-fail"}));
    const auto r = info(sim);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen +
                         "\t\tVERSION PROTOCOL: \t4.0\n"
                         "\t\tVERSION CPC:         \t4.4.0\n"
                         "\t\tVERSION CPC APP:      \t\n"
                         "\t\tENDPOINT:\n" +
                         kClose);
}

TEST_F(InfoLink, SilentBoardFailsWithNothingOnStandardOutput) {
    Simulator sim(board({"--silent"}));
    const auto r = info(sim);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
}

TEST_F(InfoLink, VanishingDeviceEndsWith255AfterOneErrorLine) {
    // The board answers the reset and one request, then its device goes away.
    Simulator sim(board({"--security", "off", "--exit-after", "3"}));
    const auto r = info(sim);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(errorLines(r.err), 1u) << r.err;
    EXPECT_EQ(r.out.find("Close port"), std::string::npos);
}

// Each fault on the line makes the exchange that meets it fail. A failed bring-up ends with
// 255 and no report; a later failure leaves its line out (and, as the link does not
// resynchronise beyond the next flag, a stale reply can take later lines with it).
TEST_F(InfoLink, LineFaultsFailCleanly) {
    const std::string link = kOpen + kVersions + "\t\tENDPOINT:\n\t\t\t\t\tSYSTEM\n" + kClose;
    struct Case {
        std::vector<std::string> fault;  // frames the board sends: 1 reset reply, 2 boot frame,
        int status;                      // 3 and 4 acknowledgement and capability reply, 5 and 6
        std::string out;                 // acknowledgement and protocol version reply, ...
    };
    const Case cases[] = {
        {{"--corrupt-hcs", "1"}, 255, ""},
        {{"--corrupt-fcs", "1"}, 255, ""},
        {{"--delay-reply", "1:2500"}, 255, ""},
        {{"--drop", "1"}, 255, ""},
        {{"--wrong-ack", "3+"}, 255, kOpen},
        {{"--corrupt-fcs", "4"}, 255, kOpen},
        {{"--noise", "1+"}, 0, link},
        {{"--corrupt-fcs", "6"},
         0,
         kOpen + kVersions.substr(kVersions.find("\t\tVERSION CPC:")) +
             "\t\tENDPOINT:\n\t\t\t\t\tSYSTEM\n" + kClose},
        {{"--stop-after", "2"}, 0, kOpen + "\t\tENDPOINT:\n" + kClose},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options{"--security", "off", "--endpoints", "0"};
        options.insert(options.end(), c.fault.begin(), c.fault.end());
        Simulator sim(board(options));
        const auto r = info(sim);
        EXPECT_FALSE(r.timed_out) << c.fault[0] << " " << c.fault[1];
        EXPECT_EQ(r.status, c.status) << c.fault[0] << " " << c.fault[1];
        EXPECT_EQ(r.out, c.out) << c.fault[0] << " " << c.fault[1];
    }
}

}  // namespace
}  // namespace ulx::testing
