// Boards without CPC end to end: `ulx_cpc --link ash|hdlc|auto` against the simulator serving
// the NCP alone over ASH or the RCP alone over HDLC-lite (`--link-protocol`), with the ASH
// faults, the wrong co-processor, -k refused, and a bridged ASH board. Exact console output;
// the co-processor sections are the very text the same board prints over CPC.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/bridge_support.h"
#include "support/console.h"
#include "support/pkulx_packer.h"
#include "support/process.h"
#include "support/remote_runs.h"
#include "support/ser2net.h"

namespace ulx::testing {
namespace direct_link_e2e {

// These words go to the simulator and decide what the board speaks. The tool's own `--link` is
// passed separately by each test, so a test can pair a board with a command or link that does not
// fit it.
const std::vector<std::string> kAsh{"--link-protocol", "ash"};
const std::vector<std::string> kHdlc{"--link-protocol", "hdlc"};
const std::string kReset = statusLine("Soft update reset", "OK");
const std::string kWait = pending("Waiting for update");
const std::string kUpdated = statusLine("UPDATE", "OK");

// `a` is taken by value, so extending kAsh or kHdlc here leaves the shared constants unchanged.
// The words of `b` follow those of `a`, which keeps an option next to its value.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The program path goes first, then the words as given. The default limit is long because an
// update pauses while the board restarts; a shorter one could end a good run early.
RunResult tool(const std::vector<std::string>& words, double timeout_s = 90) {
    return run(with({binPath("ulx_cpc")}, words), timeout_s);
}

// The text between `from` and `to` (or the end) in the CPC report of the same board.
std::string cpcSection(const std::string& from, const std::string& to) {
    Simulator sim({"--security", "off"});
    const auto r = tool({"info", "-d", sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t a = r.out.find(from);
    // The search for the end starts at `a`, so an earlier match of `to` cannot be taken. With
    // `from` at 40 and `to` at 100 the result is the 60 characters from 40 on: the heading is
    // kept, the end marker is not.
    const size_t b = r.out.find(to, a);
    EXPECT_NE(a, std::string::npos) << r.out;
    return r.out.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The CPC run is made once, at the first call, and its text is kept for the rest of the process.
// That run starts its own simulator, so it does not disturb the board of the calling test.
const std::string& zigbeeSection() {
    static const std::string s = cpcSection("\n\tZIGBEE:\n", "\n\tOPEN TRED:\n");
    return s;
}
// The section stops just before the closing port line, so a test that expects a whole report adds
// kClose itself.
const std::string& openThreadSection() {
    static const std::string s = cpcSection("\n\tOPEN TRED:\n", kClose);
    return s;
}

// GoogleTest builds a new fixture for each test, so every test has its own directory, and a flash
// log or trace holds only what that test's board wrote.
class DirectLink : public ::testing::Test {
  protected:
    std::string file(const std::string& name, const Bytes& data) {
        return writeFile(dir_.file(name), std::string(data.begin(), data.end()));
    }
    // Byte i is (i * 13 + seed) modulo 256: with seed 1 the bytes run 1, 14, 27, and byte 20 is
    // 261 - 256 = 5. As 13 is odd, no value repeats within 256 bytes, so a misplaced piece of a
    // small image would differ from the right one.
    static Bytes image(size_t n, uint8_t seed = 1) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
        return b;
    }
    std::string flashLog() const { return dir_.file("flash.log"); }
    // Only a simulator started with these options gets the flash log and trace paths. A test that
    // reads either file has to build its board through here.
    std::vector<std::string> board(const std::vector<std::string>& link) const {
        return with(link, {"--set", "flash.log=" + flashLog(), "--trace", dir_.file("trace")});
    }
    TempDir dir_;
};

// ---- info ----

TEST_F(DirectLink, InfoOverAshIsTheZigbeeSectionBetweenThePortLines) {
    Simulator sim(kAsh);
    const auto r = tool({"info", "-d", sim.device(), "--link", "ash"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The section comes from a CPC run of a board with default settings, so a change to what the
    // report prints is followed here without editing expected text.
    EXPECT_EQ(r.out, kOpen + zigbeeSection() + kClose);
    EXPECT_EQ(r.err, "");
}

TEST_F(DirectLink, InfoOverHdlcIsTheOpenThreadSectionBetweenThePortLines) {
    Simulator sim(kHdlc);
    const auto r = tool({"info", "-d", sim.device(), "--link", "hdlc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + openThreadSection() + kClose);
}

TEST_F(DirectLink, InfoJsonNamesTheLink) {
    struct Case {
        std::vector<std::string> board;
        const char* link;
        const char* section;
    };
    for (const Case& c : {Case{kAsh, "ash", "zigbee"}, Case{kHdlc, "hdlc", "open_thread"}}) {
        Simulator sim(c.board);
        const auto r = tool({"info", "-d", sim.device(), "--link", c.link, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        // The whole `link` object is compared, so an extra member beside `protocol` fails the test
        // as much as a wrong name does.
        EXPECT_EQ(j["link"], nlohmann::json({{"protocol", c.link}})) << r.out;
        EXPECT_TRUE(j[c.section].contains("board")) << r.out;
    }
}

// ---- update, se, uart over ASH ----

TEST_F(DirectLink, UpdateOverAsh) {
    Simulator sim(board(kAsh));
    const Bytes img = image(200);
    const auto r = tool({"update", file("app.bin", img), "-d", sim.device(), "--link", "ash"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The RST after the pause meets a board that is back: one spinner frame.
    EXPECT_EQ(r.out, kOpen + "\t\tAPP VERSION: \t\t07040300\n" + writing(200, 48) + kReset + kWait +
                         pending("Waiting for update[*  ]") + "\n" +
                         "\t\tAPP VERSION: \t\t07040301\n" + kUpdated);
    const std::string log = readFile(flashLog());
    // 200 bytes in pieces of 48 make four full writes (192 bytes) and a last one of 8, hence five.
    EXPECT_EQ(linesStartingWith(log, "write ep=5 "), 5u);
    EXPECT_EQ(linesStartingWith(log, "install app ep=5 "), 1u);
}

TEST_F(DirectLink, SeOverAsh) {
    Simulator sim(board(kAsh));
    const auto r = tool({"se", file("se.bin", image(100)), "-d", sim.device(), "--link", "ash"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 100 bytes go as 48, 48 and 4. The version read after the restart is one higher than the one
    // read before it, which shows that the board was asked again.
    EXPECT_EQ(r.out, kOpen + "\t\tSE VERSION: \t\t00020208\n" + writing(100, 48) + kReset + kWait +
                         pending("Waiting for update[*  ]") + "\n" +
                         "\t\tSE VERSION: \t\t00020209\n" + kUpdated);
}

TEST_F(DirectLink, UartOverAshProvesTheNewSpeedByRstAckAndVersion) {
    Simulator sim(board(kAsh));
    const auto r = tool({"uart", "230400", "-d", sim.device(), "--link", "ash"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Three opening lines stand against two closing ones, and the order counts because the text is
    // compared whole. The CPC form of this command reports the same sequence of steps.
    EXPECT_EQ(r.out, kOpen + kClose + kOpen + kOpen + "Uart ok\n" + kClose);
    const std::string trace = readFile(dir_.file("trace"));
    // The console only shows what the tool believes; the trace shows that the board itself changed
    // speed.
    EXPECT_NE(trace.find("-- board UART now at 230400 baud"), std::string::npos) << trace;
    // At the old speed nothing answers any more.
    const auto old = tool({"info", "-d", sim.device(), "--link", "ash"});
    // This run names no speed, so it uses the default of 115200 while the same simulator now
    // listens at 230400. Status 255 marks a run that failed, as opposed to 2 for a command line
    // that was refused.
    EXPECT_EQ(old.status, 255);
    EXPECT_EQ(old.out, "");
}

// ---- bootloader, radiotest over HDLC-lite ----

TEST_F(DirectLink, BootloaderOverHdlc) {
    Simulator sim(board(with(kHdlc, {"--reboot-silence", "500"})));
    PkulxImage img;
    img.image = image(300, 7);
    // One above the 02040002 that the board reports first, so the version line at the end can only
    // match after the install.
    img.version_app = 0x02040003;
    // Family 5 and chip 33 are those of the simulated board.
    img.family = 5;
    img.chip = 33;
    // The progress total is the size of this inner content, not that of the 300-byte image or of
    // the packed file, so the expected text needs it computed separately.
    const Bytes inner = pkulxInner(img);
    const auto r = tool({"bootloader", file("boot.pkulx", pkulxPack(img)), "-d", sim.device(),
                         "--link", "hdlc"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the start and the end of the output are fixed. The spinner frames between them depend
    // on how long the board stays away, so their number is left open, unlike in the ASH update.
    const std::string head = kOpen + "\t\tBOOTLOADER VERSION: \t\t02040002\n" +
                             writing(inner.size(), 96) + kReset + kWait;
    const std::string tail = "\n\t\tBOOTLOADER VERSION: \t\t02040003\n" + kUpdated;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // This must stop the test when the output is too short: the unsigned subtraction below would
    // wrap around and give substr a position past the end.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(linesStartingWith(readFile(flashLog()), "install bootloader ep=12 "), 1u);
}

TEST_F(DirectLink, CarrierRadioTestOverHdlc) {
    Simulator sim(board(kHdlc));
    const auto r = tool({"radiotest", "-m", "CARRIER", "-t", "500", "-d", sim.device(), "--link",
                         "hdlc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kOpen + kClose + kOpen + kClose);
    // The console lines are only port openings and closings, so the trace is what proves that the
    // test mode was entered.
    EXPECT_NE(readFile(dir_.file("trace")).find("restarting into a RAIL test"), std::string::npos);
}

// The modem test's Serial API stage runs on the same line; its soft reset brings the RCP back
// to HDLC-lite.
TEST_F(DirectLink, ModemRadioTestOverHdlc) {
    Simulator sim(with(kHdlc, {"--set", "sapi.rate_ms=50"}));
    expectModemRadioTest(sim.device(), {"--link", "hdlc"}, "3");
    const auto after = tool({"info", "-d", sim.device(), "--link", "hdlc"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, kOpen + openThreadSection() + kClose);
}

// ---- the wrong co-processor, -k ----

TEST_F(DirectLink, ACommandForTheOtherCoprocessorNamesTheLink) {
    struct Case {
        std::vector<std::string> words;
        const char* link;
    };
    // One ASH board serves all the cases, since the refusal depends on the command and the link.
    // `radiotest` with `--link ash` is refused although the link fits the board.
    Simulator sim(kAsh);
    const std::string img = file("x.bin", image(64));
    for (const Case& c : {Case{{"update", img}, "hdlc"}, Case{{"se", img}, "hdlc"},
                          Case{{"uart", "230400"}, "hdlc"}, Case{{"bootloader", img}, "ash"},
                          Case{{"radiotest"}, "ash"}}) {
        const auto r = tool(with(c.words, {"-d", sim.device(), "--link", c.link}));
        EXPECT_EQ(r.status, 255) << c.words[0];
        // Not even the opening port line may appear, so the refusal has to come before any status
        // is printed.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(std::string("--link ") + c.link), std::string::npos) << r.err;
    }
}

TEST_F(DirectLink, KeyWithADirectLinkIsACommandLineError) {
    for (const char* link : {"ash", "hdlc"}) {
        // No simulator runs here. With /dev/null as the device, the expected message has to come
        // from the check of the options and not from a board's answer.
        const auto r = tool({"info", "-d", "/dev/null", "--link", link, "-k",
                             "00112233445566778899AABBCCDDEEFF"});
        EXPECT_EQ(r.status, 2) << link;
        EXPECT_NE(r.err.find("binding keys are a CPC feature"), std::string::npos) << r.err;
    }
}

TEST_F(DirectLink, TransferSpeedWithADirectLinkIsACommandLineError) {
    // The image really exists, so a missing file cannot be the reason for the failure.
    const std::string img = file("x.bin", image(64));
    const auto r = tool({"update", img, "-d", "/dev/null", "--link", "ash", "--transfer-speed",
                         "max"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the transfer speed is a CPC feature"), std::string::npos) << r.err;
}

// ---- auto ----

TEST_F(DirectLink, AutoFindsEachKindOfBoard) {
    struct Case {
        std::vector<std::string> board;
        const char* said;
        const char* section;
    };
    for (const Case& c :
         {Case{{"--security", "off"}, "found a CPC board", "\tZIGBEE:"},
          Case{kAsh, "found an EZSP NCP over ASH", "\tZIGBEE:"},
          Case{kHdlc, "found a Spinel RCP over HDLC-lite", "\tOPEN TRED:"}}) {
        Simulator sim(c.board);
        const auto r = tool({"info", "-d", sim.device(), "--link", "auto"});
        EXPECT_EQ(r.status, 0) << r.err;
        // What was found is told on standard error, which leaves standard output starting with the
        // opening port line as with a named link.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.section), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind(kOpen, 0), 0u);
    }
    // With no answer on any link, auto has to end as a failed run (255) and not settle on a
    // default.
    Simulator silent({"--silent"});
    const auto none = tool({"info", "-d", silent.device(), "--link", "auto"});
    EXPECT_EQ(none.status, 255);
    EXPECT_NE(none.err.find("nothing answered"), std::string::npos) << none.err;
}

// ---- ASH faults: each recovered, or named ----

struct Fault {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::string> board;
    bool recovered;
    const char* named;  // in the log when not recovered
};

class AshFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(AshFaults, RecoveredOrNamed) {
    const Fault& f = GetParam();
    Simulator sim(with(kAsh, f.board));
    const auto r = tool({"info", "-d", sim.device(), "--link", "ash"});
    // A recovered fault must leave no mark: the report is the same text as from a healthy board
    // and nothing goes to standard error.
    if (f.recovered) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kOpen + zigbeeSection() + kClose);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(f.named), std::string::npos) << r.err;
    }
}

// The third DATA frame is the first manufacturing-token request of the section.
INSTANTIATE_TEST_SUITE_P(
    Cases, AshFaults,
    ::testing::Values(Fault{"dropped", {"--link-fault", "drop:3"}, true, ""},
                      Fault{"corrupted", {"--link-fault", "corrupt:3"}, true, ""},
                      Fault{"nak", {"--link-fault", "nak:3"}, true, ""},
                      Fault{"late_ack", {"--link-fault", "late-ack:3:2000"}, true, ""},
                      Fault{"substitute", {"--link-fault", "substitute:3"}, true, ""},
                      Fault{"error_frame", {"--link-fault", "error:3"}, false,
                            "ERROR frame from the NCP, code 0x51"},
                      Fault{"other_version", {"--rstack-version", "3"}, false,
                            "RSTACK of version 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a bridged ASH board ----

TEST_F(DirectLink, BridgedAshBoard) {
    Simulator sim(kAsh);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
    // address is known only once the bridge is up, hence the check before it is built into the
    // device name.
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    ASSERT_FALSE(bridge.address().empty());
    const auto r = tool({"info", "-d", sim.device() + "@" + bridge.address(), "--link", "ash"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + zigbeeSection() + kClose);
}

}  // namespace direct_link_e2e
}  // namespace ulx::testing

namespace ulx::testing {
namespace direct_link_e2e {

// probe finds a board without CPC at its speed and names its link and protocol version.
TEST(DirectProbe, ReportsAshAndHdlcBoards) {
    // The two boards run at different speeds and the command names neither a speed nor a link, so
    // probe has to find both for each board. The lines are expected in the order of the `-d`
    // options.
    Simulator ash(with(kAsh, {"--baud", "230400"}));
    Simulator hdlc(kHdlc);
    const auto r = tool({"probe", "-d", ash.device(), "-d", hdlc.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ash.device() +
                         ": EZSP NCP over ASH (no CPC; --link ash) at 230400 bit/s: EZSP protocol "
                         "13, stack type 2, stack version 7430\n" +
                         hdlc.device() +
                         ": Spinel RCP over HDLC-lite (no CPC; --link hdlc) at 115200 bit/s: "
                         "Spinel 4.3\n");
    const auto j = nlohmann::json::parse(tool({"probe", "-d", ash.device(), "--json"}).out);
    // The JSON form is an array even for a single device, and the protocol version in it is a
    // number, not text.
    EXPECT_EQ(j[0]["found"], "direct");
    EXPECT_EQ(j[0]["link"], "ash");
    EXPECT_EQ(j[0]["ezsp_protocol"], 13);
}

// An ASH board and an HDLC-lite board behind Debian's ser2net, as rfc2217:// and tcp://.
TEST(DirectNetwork, BoardsBehindSer2net) {
    if (!Ser2net::available()) GTEST_SKIP() << "ser2net is not installed";
    struct Case {
        std::vector<std::string> board;
        const char* link;
    };
    for (const Case& c : {Case{kAsh, "ash"}, Case{kHdlc, "hdlc"}}) {
        Simulator sim(c.board);
        Ser2net server(sim.device());
        ASSERT_FALSE(server.rfc2217().empty());
        // Both addresses lead to the same server and the same serial device, so the runs must
        // follow one another.
        for (const std::string& device : {server.rfc2217(), server.tcp()}) {
            // The server takes the next client once the last one's device is released.
            server.waitReleased();
            const auto r = tool({"info", "-d", device, "--link", c.link});
            EXPECT_EQ(r.status, 0) << device << r.err;
            EXPECT_EQ(r.out.rfind(kOpen, 0), 0u) << r.out;
        }
    }
}

// Many boards at once over ASH through the runner.
TEST(DirectRunner, ManyAshBoardsAtOnce) {
    Simulator a(kAsh), b(kAsh);
    const auto r = tool({"info", "-d", a.device(), "-d", b.device(), "--link", "ash"});
    // A single exit status stands for both boards, so one failed board is enough to fail the test.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace direct_link_e2e
}  // namespace ulx::testing

namespace ulx::testing {
namespace direct_link_e2e {

// -b auto finds the speed of a board without CPC too, with --link ash or --link auto; a key
// with a board found without CPC is refused as a command-line error.
TEST(DirectAutoSpeed, FindsTheSpeedOfAnAshBoard) {
    // This is not the default speed, so a run that ignored `-b auto` would get no answer.
    Simulator sim(with(kAsh, {"--baud", "230400"}));
    for (const char* link : {"ash", "auto"}) {
        const auto r = tool({"info", "-d", sim.device(), "--link", link, "-b", "auto"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("board found at 230400 bit/s"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, kOpen + zigbeeSection() + kClose);
    }
    // With `--link auto` the key cannot be refused up front, because a CPC board could have used
    // it. The refusal follows the detection, yet the status must still be 2 and not 255.
    const auto keyed = tool({"info", "-d", sim.device(), "--link", "auto", "-b", "auto", "-k",
                             "00112233445566778899AABBCCDDEEFF"});
    EXPECT_EQ(keyed.status, 2);
    EXPECT_NE(keyed.err.find("binding keys are a CPC feature"), std::string::npos) << keyed.err;
}

}  // namespace direct_link_e2e
}  // namespace ulx::testing
